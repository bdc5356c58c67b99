#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "mqtt/client/connection_end.hpp"
#include "mqtt/client/time/time_point.hpp"

namespace wattlark::mqtt::client {

// An established connection that ended without our asking, as the cycle's
// history reads it.
struct LostConnection {
  ConnectionEnd::Cause cause = ConnectionEnd::Cause::kLost;
  // Counted against a message of ours that went alone: the broker refusing
  // it, which says nothing of who else is connected.
  bool judged = false;
  Duration lasted{};  // from its CONNACK to its end
  TimePoint now;
  // Nothing of ours was awaiting the broker's acknowledgement at the end.
  bool idle = true;
};

// What the history makes of one such end.
struct HistoryStep {
  // Another client seems to use our client identifier: the broker ended the
  // connection with DISCONNECT 0x8E, or closed it in the way it closes one
  // whose session it hands over (below).
  bool takenOver = false;
  // The first of a run of takeovers: say so, once for the run.
  bool firstTakeover = false;
  // Wait at least this long before the next pass.
  std::optional<Duration> pause{};
  // More than kChurnCount connections lost within kChurnWindow: how many
  // (once for each burst; takeovers are counted apart).
  std::optional<std::size_t> churn{};
};

// The connection cycle's memory of how its connections ended: two services
// with one device id (a cloned SD card) take the broker session from each
// other, and connections that keep being lost are a fault worth a line.
// Pure: the time is passed in.
//
// Takeovers. A broker gives the session to the newest connection with a
// client identifier; MQTT 5 has it tell the old one with DISCONNECT 0x8E,
// but mosquitto 2.0 only closes the stream, at the moment the other client
// connects. The sign of that: a bare close (no DISCONNECT) of a connection
// with nothing of ours awaiting an acknowledgement (the broker was answering
// until it closed), twice within kRunOver with no failed attempt between (a
// broker that restarts is not there for the next attempt; a twin's broker
// always is). A close with messages in flight says nothing either way (a
// broker killed behind a proxy, a path cut), nor does an end of another
// kind; a close counted against a message out alone is the broker refusing
// that message and starts the count again. Once a run of takeovers has
// begun, every bare close not so judged is one. Each takeover doubles the
// pause before the next pass, from kFirstBackOff to kMaxBackOff, so two
// services that share an identifier hand the session back and forth every
// few minutes rather than every second. A connection that lasts kRunOver
// ends the run.
class ConnectionHistory {
 public:
  static constexpr Duration kFirstBackOff = std::chrono::seconds(10);
  static constexpr Duration kMaxBackOff = std::chrono::minutes(5);
  static constexpr Duration kRunOver = std::chrono::minutes(10);
  static constexpr std::size_t kChurnCount = 3;
  static constexpr Duration kChurnWindow = std::chrono::minutes(5);

  HistoryStep Lost(const LostConnection& lost);
  // An attempt to connect failed: the broker is away, so the closes before
  // were not another client's.
  void AttemptFailed() { signs_ = 0; }

 private:
  bool takeover(const LostConnection& lost);
  std::optional<std::size_t> churn(TimePoint now);

  std::size_t signs_ = 0;  // of a takeover, outside a run
  TimePoint lastSign_{};
  std::size_t takeovers_ = 0;     // in the current run
  std::deque<TimePoint> losses_;  // within kChurnWindow
  bool churnSaid_ = false;        // for the current burst
};

}  // namespace wattlark::mqtt::client
