#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wattlark::mqtt::client {

// A flag one coroutine waits on and others raise, all on the client's one
// thread. A Notify that comes while nobody waits is kept for the next Wait,
// so no wake-up is ever lost; several count as one.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  void Notify() {
    notified_ = true;
    timer_.cancel();
  }

  // Returns when notified, or at `until` at the latest: the caller looks
  // again at whatever it waits for either way.
  boost::asio::awaitable<void> Wait(
      boost::asio::steady_timer::time_point until = boost::asio::steady_timer::time_point::max()) {
    if (!notified_) {
      timer_.expires_at(until);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    notified_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace wattlark::mqtt::client
