#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <variant>

#include "mqtt/client/connection_end.hpp"
#include "mqtt/client/time/time_point.hpp"

namespace wattlark::mqtt::client {

class Connection;

// Where the connection cycle stands.
namespace cycle {
// An attempt at servers[server] is under way; `stopAsked`: a stop came
// meanwhile, so a connection that comes up is drained and the cycle ends.
struct Connecting {
  std::size_t server = 0;
  bool stopAsked = false;
};
// A connection is up since `since`; `draining`: the orderly end is under way.
struct Connected {
  Connection* connection = nullptr;
  TimePoint since;
  bool draining = false;
};
// Waiting until `until` for the next pass over the servers.
struct Pausing {
  TimePoint until;
};
// Over for good.
struct Stopped {};
}  // namespace cycle
using CyclePhase =
    std::variant<cycle::Connecting, cycle::Connected, cycle::Pausing, cycle::Stopped>;

// What moves it.
namespace cycle_event {
struct StopAsked {};
struct AttemptFailed {
  TimePoint now;
};
struct Established {
  Connection* connection = nullptr;
  TimePoint now;
};
struct ConnectionEnded {
  ConnectionEnd::Cause cause = ConnectionEnd::Cause::kLost;
  TimePoint now;
  // The connection history's back-off (another client with our identifier).
  std::optional<Duration> pauseAtLeast{};
};
struct PauseOver {};
}  // namespace cycle_event
using CycleEvent =
    std::variant<cycle_event::StopAsked, cycle_event::AttemptFailed, cycle_event::Established,
                 cycle_event::ConnectionEnded, cycle_event::PauseOver>;

// The pacing of the cycle (see ClientSettings).
struct CyclePacing {
  std::size_t servers = 1;
  std::chrono::milliseconds retryDelay{};
  std::chrono::milliseconds sendFailurePause{};
};

// The next phase and what to do on the way there.
struct CycleStep {
  CyclePhase next;
  bool drain = false;           // start the orderly end of the connection
  bool abandonLookups = false;  // give up name lookups under way: nothing waits for them
  bool cancelPause = false;     // end the pause now
};

// The cycle's rules in one place. A pass tries each server in turn; the first
// pass starts at once, each further one retryDelay after the previous pass
// failed. After an established connection ended, the next pass starts:
// - sendFailurePause later when a write to it failed, or it lasted less than
//   that: a write that failed may fail again at once, and a broker that drops
//   every connection as soon as it is up must not make the cycle spin;
// - at least the event's pauseAtLeast later: the back-off the connection
//   history (ConnectionHistory) gives after a takeover, so that two services
//   sharing a device id do not take each other over in a loop;
// - at once otherwise.
// A stop ends a pause at once; an attempt under way is waited for and, if it
// succeeds, drained, as is a connection that is up. Every step is bounded
// (connect timeout, drain and close timeouts), so the stop always comes.
// An event that means nothing in a phase leaves it as it is.
CycleStep Advance(const CyclePhase& phase, const CycleEvent& event, const CyclePacing& pacing);

}  // namespace wattlark::mqtt::client
