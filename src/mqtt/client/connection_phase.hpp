#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include "mqtt/client/connection_end.hpp"
#include "mqtt/client/packet/types.hpp"
#include "mqtt/client/time/time_point.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// Where an established connection stands. It only moves forward, and may
// skip a step: the broker can end it at any time.
namespace phase {
// Delivering the publish queue.
struct Serving {};
// Delivering what is left; at `deadline`, DISCONNECT whatever is unacknowledged.
struct Draining {
  TimePoint deadline;
};
// Writing the last answers, then the end: at once, or when the broker closes
// the stream after our DISCONNECT (`awaitBroker`), closeTimeout after `since`
// at the latest.
struct Closing {
  ConnectionEnd end;
  bool awaitBroker = false;
  TimePoint since;
};
// Closed; `end` says how.
struct Ended {
  ConnectionEnd end;
};
}  // namespace phase
using ConnectionPhase = std::variant<phase::Serving, phase::Draining, phase::Closing, phase::Ended>;

// What moves it.
namespace event {
// The owner wants the orderly end by `deadline`.
struct DrainAsked {
  TimePoint deadline;
};
// While draining: everything is delivered and acknowledged (`complete`), or
// the drain's deadline passed with something unacknowledged, perhaps the
// farewell itself.
struct DrainOver {
  TimePoint now;
  bool complete = false;
};
// The session is over (the keep-alive gave up, the broker disconnected or
// broke the protocol): write its last words first when it has any.
struct SessionOver {
  ConnectionEnd end;
  bool lastWords = false;
  TimePoint now;
};
// The writer has written every answer there was.
struct AnswersWritten {};
// Reading failed: the broker closed the stream (`closed`), or the network
// broke it.
struct ReadFailed {
  Error error;
  bool closed = false;
};
// A write failed.
struct WriteFailed {
  Error error;
};
// A Closing phase's closeTimeout has passed.
struct CloseTimedOut {};
// Something unforeseen broke the connection's machinery.
struct Broken {
  Error error;
};
}  // namespace event
using ConnectionEvent =
    std::variant<event::DrainAsked, event::DrainOver, event::SessionOver, event::AnswersWritten,
                 event::ReadFailed, event::WriteFailed, event::CloseTimedOut, event::Broken>;

// The next phase, and the DISCONNECT to write before the rest of the answers,
// if any. An event that means nothing in a phase leaves it as it is.
// Entering Ended is the caller's cue to close the transport.
//
// The DISCONNECT's reason decides what becomes of the will: 0 (normal
// disconnection) when the drain delivered everything, the farewell
// ("offline") included, so the broker drops the will; 0x04 (disconnect with
// will message) when the drain ran out of time first, so the broker
// publishes the will and the availability still ends "offline".
struct PhaseStep {
  ConnectionPhase next;
  std::optional<ReasonCode> sendDisconnect{};
};
PhaseStep Advance(const ConnectionPhase& phase, const ConnectionEvent& event);

}  // namespace wattlark::mqtt::client
