/*
 * Keeps pending timers ordered by expiry, with a second map from each timer to its entry; both
 * change together, so a timer has at most one entry. The run loops alternate between draining
 * ready handlers and jumping to the earliest expiry.
 */
#include "support/simulated_time.hpp"

namespace wattlark::testing {

void SimulatedTime::Schedule(mqtt::client::Timer& timer, TimePoint at) {
  Unschedule(timer);
  scheduled_[&timer] = due_.emplace(at, &timer);
}

void SimulatedTime::Unschedule(mqtt::client::Timer& timer) {
  const auto found = scheduled_.find(&timer);
  if (found == scheduled_.end()) return;
  due_.erase(found->second);
  scheduled_.erase(found);
}

void SimulatedTime::runReady(boost::asio::io_context& io) {
  // An io_context that ran out of work is stopped, and poll would do nothing without a restart.
  io.restart();
  while (io.poll() > 0) {
    io.restart();
  }
}

void SimulatedTime::advance(TimePoint to) {
  // Time never runs backwards: a timer set for 8 s when it is already 10 s expires at 10 s.
  now_ = std::max(now_, to);
  while (!due_.empty() && due_.begin()->first <= now_) {
    mqtt::client::Timer* timer = due_.begin()->second;
    // Removed before Expire, so an entry made for the same timer during that call survives.
    Unschedule(*timer);
    timer->Expire();
  }
}

bool SimulatedTime::RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                             std::chrono::milliseconds bound) {
  const TimePoint limit = now_ + bound;
  for (;;) {
    runReady(io);
    if (done()) return true;
    if (due_.empty() || due_.begin()->first > limit) return false;
    advance(due_.begin()->first);
  }
}

void SimulatedTime::RunFor(boost::asio::io_context& io, std::chrono::milliseconds duration) {
  const TimePoint until = now_ + duration;
  for (;;) {
    runReady(io);
    if (due_.empty() || due_.begin()->first > until) break;
    advance(due_.begin()->first);
  }
  // Covers the stretch after the last expiry, so the full duration passes even with no timer
  // pending.
  advance(until);
  runReady(io);
}

}  // namespace wattlark::testing
