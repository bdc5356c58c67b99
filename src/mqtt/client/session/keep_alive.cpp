#include "mqtt/client/session/keep_alive.hpp"

#include <algorithm>

namespace wattlark::mqtt::client {

KeepAlive::KeepAlive(std::chrono::seconds interval, TimePoint last_sent, TimePoint last_received)
    : interval_(interval), last_sent_(last_sent), last_received_(last_received) {}

void KeepAlive::Received(TimePoint now) {
  last_received_ = now;
  ping_outstanding_ = false;
}

TimePoint KeepAlive::pingAt() const {
  if (ping_outstanding_) return TimePoint::max();
  return std::min(last_sent_, last_received_) + interval_;
}

TimePoint KeepAlive::Deadline() const {
  if (interval_.count() == 0) return TimePoint::max();
  return std::min(pingAt(), last_received_ + Timeout());
}

KeepAlive::Due KeepAlive::Check(TimePoint now) {
  if (interval_.count() == 0) return Due::kNothing;
  if (now >= last_received_ + Timeout()) return Due::kLost;
  if (now >= pingAt()) {
    ping_outstanding_ = true;
    last_sent_ = now;
    return Due::kPing;
  }
  return Due::kNothing;
}

}  // namespace wattlark::mqtt::client
