/*
 * Wakes coroutines and callbacks through one Asio timer. With a simulated source that timer stays
 * at its maximum, so only a cancel from Expire, Cancel, a new expiry or destruction completes the
 * wait. All of these except Expire also advance the shared arming counter, which turns callbacks
 * registered earlier stale.
 */
#include "mqtt/client/time/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace wattlark::mqtt::client {

namespace asio = boost::asio;

Timer::Timer(const asio::any_io_executor& executor, Clock clock)
    : clock_(std::move(clock)), timer_(executor, asio::steady_timer::time_point::max()) {}

Timer::~Timer() {
  ++*arming_;
  if (auto* source = clock_.Source()) source->Unschedule(*this);
}

void Timer::arm() {
  ++*arming_;
  if (auto* source = clock_.Source()) {
    // The Asio timer only carries the wake-up; the source says when.
    timer_.expires_at(asio::steady_timer::time_point::max());
    if (expiry_ != TimePoint::max())
      source->Schedule(*this, expiry_);
    else
      source->Unschedule(*this);
  } else {
    timer_.expires_at(expiry_);
  }
}

void Timer::ExpiresAt(TimePoint at) {
  expiry_ = at;
  arm();
}

void Timer::Cancel() {
  ++*arming_;
  if (auto* source = clock_.Source()) source->Unschedule(*this);
  timer_.cancel();
}

void Timer::Expire() {
  timer_.cancel();
}

asio::awaitable<void> Timer::Wait() {
  if (clock_.Now() >= expiry_) co_return;
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Timer::OnExpiry(std::function<void()> action) {
  timer_.async_wait([arming = arming_, current = *arming_, clock = clock_, at = expiry_,
                     action = std::move(action)](const boost::system::error_code&) {
    // Asio also calls the handler on cancellation, which is how Expire fires it, so the error code
    // decides nothing. Registered at arming 1, the action is dropped once Cancel has made it 2.
    if (*arming == current && clock.Now() >= at) action();
  });
}

}  // namespace wattlark::mqtt::client
