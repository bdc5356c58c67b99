#pragma once

#include <memory>

#include "mqtt/client/time/time_point.hpp"

namespace wattlark::mqtt::client {

class Timer;

// Where a simulated time comes from: a test's timeline that moves only when
// the test moves it, from one timer's expiry to the next. The product never
// makes one.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual TimePoint Now() const = 0;
  // `timer` waits for `at`: call timer.Expire() once the time has come.
  // Replaces what the timer waited for before.
  virtual void Schedule(Timer& timer, TimePoint at) = 0;
  // `timer` waits for nothing (cancelled, or going away).
  virtual void Unschedule(Timer& timer) = 0;

 protected:
  TimeSource() = default;
};

// The one clock of the connection cycle, a small value that every part of it
// (connection, manager, deadlines, timers, a test's in-memory peers) holds a
// copy of: the steady clock by default, or a TimeSource a test gives.
class Clock {
 public:
  // The steady clock.
  Clock() = default;
  explicit Clock(std::shared_ptr<TimeSource> source) : source_(std::move(source)) {}

  TimePoint Now() const;

  // The source of a simulated clock, null for the steady one.
  TimeSource* Source() const { return source_.get(); }

 private:
  std::shared_ptr<TimeSource> source_;
};

}  // namespace wattlark::mqtt::client
