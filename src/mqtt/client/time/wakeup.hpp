#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mqtt/client/time/timer.hpp"

namespace wattlark::mqtt::client {

// A flag one coroutine waits on and others raise, all on the client's one
// thread. A Notify that comes while nobody waits is kept for the next Wait,
// so no wake-up is ever lost; several count as one.
class Wakeup {
 public:
  Wakeup(const boost::asio::any_io_executor& executor, Clock clock)
      : timer_(executor, std::move(clock)) {}

  void Notify() {
    notified_ = true;
    timer_.Cancel();
  }

  // Returns when notified, or at `until` at the latest: the caller looks
  // again at whatever it waits for either way.
  boost::asio::awaitable<void> Wait(TimePoint until = TimePoint::max()) {
    if (!notified_) {
      timer_.ExpiresAt(until);
      co_await timer_.Wait();
    }
    notified_ = false;
  }

 private:
  Timer timer_;
  bool notified_ = false;
};

}  // namespace wattlark::mqtt::client
