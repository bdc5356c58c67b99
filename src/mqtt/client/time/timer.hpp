#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>

#include "mqtt/client/time/clock.hpp"

namespace wattlark::mqtt::client {

// A timer on the client's Clock, the only kind the connection cycle uses. On
// the steady clock it is an Asio steady timer; on a simulated one the
// TimeSource expires it when its time comes, so a whole scenario runs in the
// time the code takes, not the time it simulates.
//
// Wait returns at the expiry or at Cancel, whichever comes first: the caller
// looks at the time, or at what it waits for, either way.
class Timer {
 public:
  Timer(const boost::asio::any_io_executor& executor, Clock clock);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Clock& GetClock() const { return clock_; }
  TimePoint Expiry() const { return expiry_; }

  // Sets the expiry; a Wait under way returns at once and the caller waits
  // again if it wants to.
  void ExpiresAt(TimePoint at);
  // Ends a Wait under way now.
  void Cancel();
  // Until the expiry (at once when it has passed) or a Cancel.
  boost::asio::awaitable<void> Wait();
  // Runs `action` at the expiry, unless the timer is cancelled, set anew or
  // destroyed first. One action at a time.
  void OnExpiry(std::function<void()> action);

  // For a TimeSource: the time has come.
  void Expire();

 private:
  void arm();

  Clock clock_;
  TimePoint expiry_ = TimePoint::max();
  boost::asio::steady_timer timer_;
  // Shared with a pending OnExpiry handler, which may run after the timer is
  // gone or has been set anew: it acts only while its arming is current.
  std::shared_ptr<unsigned> arming_ = std::make_shared<unsigned>(0);
};

}  // namespace wattlark::mqtt::client
