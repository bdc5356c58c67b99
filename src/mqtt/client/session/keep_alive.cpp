/*
 * Turns the times of the last packet sent and received into one next deadline, and into a ping or
 * a verdict of loss once that deadline is reached.
 */
#include "mqtt/client/session/keep_alive.hpp"

#include <algorithm>

namespace wattlark::mqtt::client {

KeepAlive::KeepAlive(std::chrono::seconds interval, TimePoint lastSent, TimePoint lastReceived)
    : interval_(interval), lastSent_(lastSent), lastReceived_(lastReceived) {}

void KeepAlive::Received(TimePoint now) {
  lastReceived_ = now;
  pingOutstanding_ = false;
}

TimePoint KeepAlive::pingAt() const {
  // A ping leaves lastReceived_ old, so without this line the same ping would be due again at
  // every check.
  if (pingOutstanding_) return TimePoint::max();
  return std::min(lastSent_, lastReceived_) + interval_;
}

TimePoint KeepAlive::Deadline() const {
  if (interval_.count() == 0) return TimePoint::max();
  return std::min(pingAt(), lastReceived_ + Timeout());
}

KeepAlive::Due KeepAlive::Check(TimePoint now) {
  if (interval_.count() == 0) return Due::kNothing;
  if (now >= lastReceived_ + Timeout()) return Due::kLost;
  if (now >= pingAt()) {
    pingOutstanding_ = true;
    lastSent_ = now;
    return Due::kPing;
  }
  return Due::kNothing;
}

}  // namespace wattlark::mqtt::client
