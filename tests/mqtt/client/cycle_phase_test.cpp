/*
 * Checks the connection cycle's transition function, Advance, from tables: each row pairs a phase
 * with an event and states the phase and the flags that must come out. No connection is opened and
 * no clock is read, since every instant is an offset from one fixed time. The first table covers
 * attempts, pauses and stops, the second how long to wait after a connection ends.
 */
#include "mqtt/client/cycle_phase.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
using Cause = ConnectionEnd::Cause;

// An hour past the epoch, so that going back the minute some rows need still gives an instant
// after a default TimePoint.
const TimePoint kNow = TimePoint{} + 1h;
// The product's pacing: 10 s between passes, 1 s after a failed write.
const CyclePacing kOneServer{1, 10s, 1s};
// With two servers, a failure at index 0 moves to index 1 at once; only a failure at index 1 leads
// to the 10 s pause.
const CyclePacing kTwoServers{2, 10s, 1s};

// The names must stand in the order of the variant's alternatives, because index() selects them; a
// fifth alternative would read past the array.
std::string nameOf(const CyclePhase& phase) {
  static const char* const kNames[] = {"Connecting", "Connected", "Pausing", "Stopped"};
  return kNames[phase.index()];
}

// Rows are filled by position, so one that sets pacing must spell out every field before it. A
// flag left out is still checked, as false.
struct Case {
  std::string name;
  CyclePhase from;
  CycleEvent event;
  std::string next;
  // Pausing: how long from kNow; Connecting: the server.
  std::optional<Duration> pause{};
  std::size_t server = 0;
  // Expected only on the step that begins the drain: a stop while connected, or an attempt
  // succeeding after a stop. A second stop must not raise it again.
  bool drain = false;
  bool abandonLookups = false;
  bool cancelPause = false;
  CyclePacing pacing = kOneServer;
};

void check(const Case& c) {
  const CycleStep step = Advance(c.from, c.event, c.pacing);
  EXPECT_EQ(nameOf(step.next), c.next) << c.name;
  // A row that expects Pausing must give its pause: an empty optional never equals a duration. For
  // other phases the field is ignored.
  if (const auto* pausing = std::get_if<cycle::Pausing>(&step.next)) {
    EXPECT_EQ(pausing->until - kNow, c.pause) << c.name;
  }
  if (const auto* connecting = std::get_if<cycle::Connecting>(&step.next)) {
    EXPECT_EQ(connecting->server, c.server) << c.name;
  }
  EXPECT_EQ(step.drain, c.drain) << c.name;
  EXPECT_EQ(step.abandonLookups, c.abandonLookups) << c.name;
  EXPECT_EQ(step.cancelPause, c.cancelPause) << c.name;
}

// A connection up since `lasted` before kNow.
cycle::Connected upFor(Duration lasted, bool draining = false) {
  // The connection pointer is null, so these rows hold only while Advance does not dereference it.
  return {nullptr, kNow - lasted, draining};
}

// pauseAtLeast is a floor: 80 s outlasts the usual 1 s, while an empty one leaves the wait to the
// cause and the pacing.
cycle_event::ConnectionEnded endedBy(Cause cause, std::optional<Duration> pauseAtLeast = {}) {
  return {cause, kNow, pauseAtLeast};
}

TEST(CyclePhase, AttemptsAndStops) {
  const Case cases[] = {
      {"an attempt fails: the next pass after the retry delay", cycle::Connecting{},
       cycle_event::AttemptFailed{kNow}, "Pausing", 10s},
      {"an attempt fails with a server left: that one at once",
       cycle::Connecting{},
       cycle_event::AttemptFailed{kNow},
       "Connecting",
       {},
       1,
       false,
       false,
       false,
       kTwoServers},
      {"the last server fails: the pause", cycle::Connecting{1}, cycle_event::AttemptFailed{kNow},
       "Pausing", 10s, 0, false, false, false, kTwoServers},
      {"a stop during an attempt waits for it, but not for a lookup",
       cycle::Connecting{},
       cycle_event::StopAsked{},
       "Connecting",
       {},
       0,
       false,
       true},
      {"a second stop changes nothing", cycle::Connecting{0, true}, cycle_event::StopAsked{},
       "Connecting"},
      {"the attempt a stop waited for fails: over", cycle::Connecting{0, true},
       cycle_event::AttemptFailed{kNow}, "Stopped"},
      {"the attempt a stop waited for succeeds: drain it",
       cycle::Connecting{0, true},
       cycle_event::Established{nullptr, kNow},
       "Connected",
       {},
       0,
       true},
      {"an attempt succeeds", cycle::Connecting{}, cycle_event::Established{nullptr, kNow},
       "Connected"},
      {"a stop while connected drains",
       upFor(1min),
       cycle_event::StopAsked{},
       "Connected",
       {},
       0,
       true},
      {"a second stop while draining changes nothing", upFor(1min, true), cycle_event::StopAsked{},
       "Connected"},
      {"the drained connection ends: over", upFor(1min, true), endedBy(Cause::kOrderly), "Stopped"},
      {"a drained connection lost anyway: over", upFor(1min, true), endedBy(Cause::kLost),
       "Stopped"},
      {"a stop ends a pause at once",
       cycle::Pausing{kNow + 10s},
       cycle_event::StopAsked{},
       "Stopped",
       {},
       0,
       false,
       false,
       true},
      {"the pause is over: a new pass", cycle::Pausing{kNow}, cycle_event::PauseOver{},
       "Connecting"},
      {"nothing leaves Stopped", cycle::Stopped{}, cycle_event::PauseOver{}, "Stopped"},
      {"a stray pause end while connected", upFor(1min), cycle_event::PauseOver{}, "Connected"},
  };
  for (const auto& c : cases)
    check(c);
}

// The 1 s limit is exact: a connection lost after 1 s is retried at once, one lost after 999 ms
// waits a full second, not the missing millisecond. A failed write waits 1 s even after a minute
// up.
TEST(CyclePhase, PauseAfterAConnectionDependsOnHowItEnded) {
  const Case cases[] = {
      {"lost after a while: at once", upFor(1min), endedBy(Cause::kLost), "Connecting"},
      {"lost just as the pause would end: at once", upFor(1s), endedBy(Cause::kLost), "Connecting"},
      {"lost as soon as it was up", upFor(999ms), endedBy(Cause::kLost), "Pausing", 1s},
      {"a write failed after a while", upFor(1min), endedBy(Cause::kSendFailed), "Pausing", 1s},
      {"a write failed at once", upFor(0ms), endedBy(Cause::kSendFailed), "Pausing", 1s},
      {"closed by the broker after a while", upFor(1min), endedBy(Cause::kClosed), "Connecting"},
      // The history's back-off after a takeover.
      {"taken over after a while", upFor(1min), endedBy(Cause::kTakenOver, 10s), "Pausing", 10s},
      {"taken over at once", upFor(0ms), endedBy(Cause::kTakenOver, 10s), "Pausing", 10s},
      {"a longer back-off", upFor(0ms), endedBy(Cause::kClosed, 80s), "Pausing", 80s},
      {"a second server does not shorten it", upFor(1min), endedBy(Cause::kTakenOver, 10s),
       "Pausing", 10s, 0, false, false, false, kTwoServers},
  };
  for (const auto& c : cases)
    check(c);
}

}  // namespace
}  // namespace wattlark::mqtt::client
