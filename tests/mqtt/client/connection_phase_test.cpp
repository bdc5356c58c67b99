/*
 * Checks the rules by which a connection moves from serving through draining and closing to its
 * end, with no socket, broker or running clock. Each table row hands a starting phase and one
 * event to Advance, then compares the phase that comes back, the cause it carries and the
 * DISCONNECT to send, if one is due. A separate test looks at the values stored in a new Closing
 * phase.
 */
#include "mqtt/client/connection_phase.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
using Cause = ConnectionEnd::Cause;

// A fixed instant, an hour off the default TimePoint, so a time left unset cannot pass for this
// one.
const TimePoint kNow = TimePoint{} + 1h;
const ConnectionEnd kLost{Cause::kLost, Error("keep-alive timeout")};

std::string nameOf(const ConnectionPhase& phase) {
  // Looked up by the variant's index: the names must stand in the order of ConnectionPhase's
  // alternatives, and a new phase needs its name at the same position.
  static const char* const kNames[] = {"Serving", "Draining", "Closing", "Ended"};
  return kNames[phase.index()];
}

// The end an Ended or Closing phase carries.
std::optional<Cause> causeOf(const ConnectionPhase& phase) {
  if (const auto* ended = std::get_if<phase::Ended>(&phase)) return ended->end.cause;
  if (const auto* closing = std::get_if<phase::Closing>(&phase)) return closing->end.cause;
  // Serving and Draining carry no end, so their rows expect an empty cause.
  return std::nullopt;
}

TEST(ConnectionPhase, EveryTransition) {
  const phase::Serving serving;
  const phase::Draining draining{kNow + 5s};
  // The two closings differ in whether they await the broker. Once the answers are written,
  // closingTheirs ends, while closingOurs stays in Closing until a read or write fails, the close
  // times out or the machinery breaks.
  const phase::Closing closingOurs{{Cause::kOrderly, Error("disconnected")}, true, kNow};
  const phase::Closing closingTheirs{kLost, false, kNow};
  const phase::Ended ended{kLost};
  struct Case {
    std::string name;
    ConnectionPhase from;
    ConnectionEvent event;
    std::string next;
    std::optional<Cause> cause;
    // Empty unless a row sets it, so the other rows also check that no DISCONNECT is asked for.
    std::optional<ReasonCode> sendDisconnect{};
  };
  // The phase decides what an event means: EOF gives kLost from serving or draining, but
  // closingOurs keeps its kOrderly. A failed write does replace that cause, with kSendFailed.
  const Case cases[] = {
      {"a drain starts while serving", serving, event::DrainAsked{kNow + 5s}, "Draining", {}},
      {"a second drain keeps the first deadline",
       draining,
       event::DrainAsked{kNow + 9s},
       "Draining",
       {}},
      {"no drain once closing", closingTheirs, event::DrainAsked{kNow}, "Closing", Cause::kLost},
      {"drained: DISCONNECT, then wait for the broker's close", draining,
       event::DrainOver{kNow, true}, "Closing", Cause::kOrderly, ReasonCode::kSuccess},
      // The farewell may be among what is left: the broker publishes the will instead.
      {"out of time: DISCONNECT with the will", draining, event::DrainOver{kNow, false}, "Closing",
       Cause::kOrderly, ReasonCode::kDisconnectWithWillMessage},
      {"a drain's end means nothing while serving", serving, event::DrainOver{kNow}, "Serving", {}},
      {"the session ends with nothing to say", serving, event::SessionOver{kLost, false, kNow},
       "Ended", Cause::kLost},
      {"the session ends with last words", draining, event::SessionOver{kLost, true, kNow},
       "Closing", Cause::kLost},
      {"taken over", serving,
       event::SessionOver{{Cause::kTakenOver, Error("session taken over")}, false, kNow}, "Ended",
       Cause::kTakenOver},
      {"the session's end after ours changes nothing", closingOurs,
       event::SessionOver{kLost, false, kNow}, "Closing", Cause::kOrderly},
      {"last words written: the end", closingTheirs, event::AnswersWritten{}, "Ended",
       Cause::kLost},
      {"DISCONNECT written: wait for the broker", closingOurs, event::AnswersWritten{}, "Closing",
       Cause::kOrderly},
      {"answers written while serving", serving, event::AnswersWritten{}, "Serving", {}},
      {"the broker closes while serving", serving, event::ReadFailed{Error("EOF")}, "Ended",
       Cause::kLost},
      {"the broker closes while draining", draining, event::ReadFailed{Error("EOF")}, "Ended",
       Cause::kLost},
      {"the broker's close after our DISCONNECT is the orderly end", closingOurs,
       event::ReadFailed{Error("EOF")}, "Ended", Cause::kOrderly},
      {"a write fails while serving", serving, event::WriteFailed{Error("broken pipe")}, "Ended",
       Cause::kSendFailed},
      {"a write fails while closing", closingOurs, event::WriteFailed{Error("broken pipe")},
       "Ended", Cause::kSendFailed},
      {"the close times out", closingOurs, event::CloseTimedOut{}, "Ended", Cause::kOrderly},
      {"a close timeout means nothing while serving",
       serving,
       event::CloseTimedOut{},
       "Serving",
       {}},
      {"broken machinery ends it in any phase", closingOurs, event::Broken{Error("bad_alloc")},
       "Ended", Cause::kLost},
      {"nothing leaves Ended", ended, event::WriteFailed{Error("broken pipe")}, "Ended",
       Cause::kLost},
  };
  for (const auto& c : cases) {
    const PhaseStep step = Advance(c.from, c.event);
    EXPECT_EQ(nameOf(step.next), c.next) << c.name;
    EXPECT_EQ(causeOf(step.next), c.cause) << c.name;
    EXPECT_EQ(step.sendDisconnect, c.sendDisconnect) << c.name;
  }
}

TEST(ConnectionPhase, ClosingRemembersWhenItBegan) {
  // The drain ends 2 s in, before its 5 s deadline, so the check on the start time tells the
  // event's time from the deadline.
  const auto step = Advance(phase::Draining{kNow + 5s}, event::DrainOver{kNow + 2s});
  const auto* closing = std::get_if<phase::Closing>(&step.next);
  // Must stop the test here, since the next lines dereference the pointer.
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->since, kNow + 2s);
  EXPECT_TRUE(closing->awaitBroker);
}

}  // namespace
}  // namespace wattlark::mqtt::client
