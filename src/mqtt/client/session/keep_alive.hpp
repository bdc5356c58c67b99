#pragma once

#include <chrono>

#include "mqtt/client/time/time_point.hpp"

namespace wattlark::mqtt::client {

// Keep-alive bookkeeping of one connection; the caller tells it the time.
//
// The standard wants a packet from us at least every keep-alive interval, so
// a PINGREQ goes out when we have sent nothing for that long. We also send
// one when the broker has been silent for an interval, because a connection
// whose other end has gone away (half-open) shows only as silence: an
// unanswered PINGREQ turns that silence into a verdict. When nothing at all
// has arrived for 1.5 intervals the connection is lost.
class KeepAlive {
 public:
  // An interval of 0 turns keep-alive off: no PINGREQ and no timeout.
  KeepAlive(std::chrono::seconds interval, TimePoint lastSent, TimePoint lastReceived);

  void Sent(TimePoint now) { lastSent_ = now; }
  void Received(TimePoint now);

  enum class Due { kNothing, kPing, kLost };
  // What is due at `now`. kPing counts as sent: the caller sends PINGREQ.
  Due Check(TimePoint now);

  // When Check has something to say next; TimePoint::max() when never.
  TimePoint Deadline() const;

  // 1.5 intervals.
  std::chrono::milliseconds Timeout() const { return std::chrono::milliseconds(interval_) * 3 / 2; }

 private:
  TimePoint pingAt() const;

  std::chrono::seconds interval_;
  TimePoint lastSent_;
  TimePoint lastReceived_;
  bool pingOutstanding_ = false;
};

}  // namespace wattlark::mqtt::client
