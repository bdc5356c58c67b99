#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "mqtt/client/time/clock.hpp"
#include "mqtt/client/time/timer.hpp"

namespace wattlark::testing {

// A simulated timeline for the client's Clock: time stands still while the
// io_context has something to do, and jumps to the next timer's expiry when
// it has nothing left, as Boost.MQTT5's test timer does. A whole scenario of
// minutes runs on the test's thread in the milliseconds its code takes, and
// every instant in it is exact.
//
// Everything on it runs on one thread: the test's, inside Run.
class SimulatedTime final : public mqtt::client::TimeSource,
                            public std::enable_shared_from_this<SimulatedTime> {
 public:
  using TimePoint = mqtt::client::TimePoint;

  static std::shared_ptr<SimulatedTime> Make() {
    return std::shared_ptr<SimulatedTime>(new SimulatedTime());
  }

  // A clock on this timeline, for ClientSettings and the test's peers.
  mqtt::client::Clock Clock() { return mqtt::client::Clock(shared_from_this()); }

  // Where the timeline started, and how far it has gone since.
  TimePoint Start() const { return start_; }
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }

  // Runs `io` on this thread until `done` holds, moving the time from one
  // expiry to the next whenever every handler has run. False when the time
  // would pass `bound` from now (or nothing is left to wait for) first:
  // the test then fails rather than hang.
  bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::hours(24));
  // Runs `io` for `duration` of simulated time, then stops there.
  void RunFor(boost::asio::io_context& io, std::chrono::milliseconds duration);

  TimePoint Now() const override { return now_; }
  void Schedule(mqtt::client::Timer& timer, TimePoint at) override;
  void Unschedule(mqtt::client::Timer& timer) override;

 private:
  SimulatedTime() = default;
  // Runs every handler that is ready; whether `io` still has work.
  static void runReady(boost::asio::io_context& io);
  // Moves the time to `to`, expiring every timer due by then.
  void advance(TimePoint to);

  // Far from the steady clock's epoch, so that no sum underflows.
  TimePoint start_ = TimePoint{} + std::chrono::hours(1000);
  TimePoint now_ = start_;
  std::multimap<TimePoint, mqtt::client::Timer*> due_;
  std::map<mqtt::client::Timer*, std::multimap<TimePoint, mqtt::client::Timer*>::iterator>
      scheduled_;
};

}  // namespace wattlark::testing
