#include "mqtt/client/connection_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
using Cause = ConnectionEnd::Cause;

const TimePoint kStart = TimePoint{} + 1h;

// One lost connection: how it ended, how long it had lasted, when (after kStart).
struct Loss {
  Cause cause;
  Duration lasted;
  Duration at;
  bool judged = false;
  bool idle = true;
};

// "takeover 10s WARN", "takeover 20s", "churn 4", "-": what each loss gave.
std::string describe(const HistoryStep& step) {
  std::string text;
  if (step.takenOver) {
    text = "takeover " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              step.pause.value_or(Duration::zero()))
                              .count()) +
           "s";
    if (step.firstTakeover) text += " WARN";
  }
  if (step.churn) text += "churn " + std::to_string(*step.churn);
  return text.empty() ? "-" : text;
}

std::vector<std::string> replay(const std::vector<Loss>& losses) {
  ConnectionHistory history;
  std::vector<std::string> steps;
  for (const auto& loss : losses) {
    steps.push_back(describe(
        history.Lost({loss.cause, loss.judged, loss.lasted, kStart + loss.at, loss.idle})));
  }
  return steps;
}

struct Case {
  std::string name;
  std::vector<Loss> losses;
  std::vector<std::string> steps;  // what each loss gave
};

void check(const Case& c) {
  EXPECT_EQ(replay(c.losses), c.steps) << c.name;
}

// Another client with our identifier: DISCONNECT 0x8E, or mosquitto 2.0's
// bare close as the other client connects, with nothing of ours awaiting an
// acknowledgement. One WARN a run, a back-off that doubles up to 5 minutes,
// and a connection that lasts 10 minutes ends it.
TEST(ConnectionHistory, TakeoversWarnOnceAndBackOff) {
  const Case cases[] = {
      {"DISCONNECT 0x8E, again and again",
       {{Cause::kTakenOver, 1s, 1s},
        {Cause::kTakenOver, 10s, 20s},
        {Cause::kTakenOver, 20s, 60s},
        {Cause::kTakenOver, 1s, 70s},
        {Cause::kTakenOver, 1s, 80s},
        {Cause::kTakenOver, 1s, 90s},
        {Cause::kTakenOver, 1s, 100s}},
       {"takeover 10s WARN", "takeover 20s", "takeover 40s", "takeover 80s", "takeover 160s",
        "takeover 300s", "takeover 300s"}},
      {"idle bare closes, twice",
       {{Cause::kClosed, 1ms, 0s}, {Cause::kClosed, 10s, 11s}, {Cause::kClosed, 30s, 42s}},
       {"-", "takeover 10s WARN", "takeover 20s"}},
      // The other service, backing off, comes back minutes apart.
      {"twice within ten minutes",
       {{Cause::kClosed, 1min, 0s}, {Cause::kClosed, 9min, 9min}},
       {"-", "takeover 10s WARN"}},
      {"ten minutes apart: once each",
       {{Cause::kClosed, 1min, 0s}, {Cause::kClosed, 9min, 11min}},
       {"-", "-"}},
      // A broker killed and restarted at once behind a proxy: what was
      // written meanwhile was never acknowledged.
      {"closes with messages in flight say nothing",
       {{Cause::kClosed, 1ms, 0s, false, false},
        {Cause::kClosed, 100ms, 1s, false, false},
        {Cause::kClosed, 100ms, 2s, false, false}},
       {"-", "-", "-"}},
      {"ends of other kinds neither count nor start the count again",
       {{Cause::kClosed, 1ms, 0s},
        {Cause::kLost, 1ms, 1s},
        {Cause::kSendFailed, 1s, 3s},
        {Cause::kClosed, 1s, 5s}},
       {"-", "-", "-", "takeover 10s WARN"}},
      // The broker refusing a message out alone: its verdict, not a takeover.
      {"a close judged as a refusal starts the count again",
       {{Cause::kClosed, 1ms, 0s}, {Cause::kClosed, 1ms, 1s, true}, {Cause::kClosed, 1ms, 2s}},
       {"-", "-", "-"}},
      {"a connection of ten minutes ends the run",
       {{Cause::kTakenOver, 1s, 0s},
        {Cause::kClosed, 9min, 10min},
        {Cause::kClosed, 10min, 21min},
        {Cause::kTakenOver, 1s, 22min}},
       {"takeover 10s WARN", "takeover 20s", "-", "takeover 10s WARN"}},
  };
  for (const auto& c : cases)
    check(c);
}

// A broker that is not there for the next attempt was restarting: the closes
// before it were not another client's.
TEST(ConnectionHistory, AFailedAttemptStartsTheCountAgain) {
  ConnectionHistory history;
  EXPECT_FALSE(history.Lost({Cause::kClosed, false, 1min, kStart}).takenOver);
  history.AttemptFailed();
  EXPECT_FALSE(history.Lost({Cause::kClosed, false, 1min, kStart + 2min}).takenOver);
  EXPECT_TRUE(history.Lost({Cause::kClosed, false, 1min, kStart + 4min}).takenOver);
}

// More than 3 connections lost within 5 minutes: one WARN for the burst,
// with the count; single losses say nothing, takeovers are not counted, and
// 5 quiet minutes end a burst.
TEST(ConnectionHistory, ChurnIsSaidOnceABurst) {
  const Case cases[] = {
      {"four within five minutes",
       {{Cause::kLost, 1min, 0s},
        {Cause::kLost, 1min, 1min},
        {Cause::kLost, 1min, 2min},
        {Cause::kLost, 1min, 4min},
        {Cause::kLost, 1min, 4min + 30s}},
       {"-", "-", "-", "churn 4", "-"}},
      {"spread out",
       {{Cause::kLost, 1min, 0s},
        {Cause::kLost, 1min, 2min},
        {Cause::kLost, 1min, 4min},
        {Cause::kLost, 1min, 6min},
        {Cause::kLost, 1min, 8min}},
       {"-", "-", "-", "-", "-"}},
      {"a second burst after a quiet window",
       {{Cause::kSendFailed, 1s, 0s},
        {Cause::kClosed, 1min, 1s},
        {Cause::kLost, 1s, 2s},
        {Cause::kLost, 1s, 3s},
        {Cause::kLost, 1s, 10min},
        {Cause::kLost, 1s, 10min + 1s},
        {Cause::kLost, 1s, 10min + 2s},
        {Cause::kLost, 1s, 10min + 3s}},
       {"-", "-", "-", "churn 4", "-", "-", "-", "churn 4"}},
      {"takeovers are not churn",
       {{Cause::kTakenOver, 1s, 0s},
        {Cause::kTakenOver, 1s, 10s},
        {Cause::kTakenOver, 1s, 30s},
        {Cause::kTakenOver, 1s, 70s},
        {Cause::kLost, 1s, 80s}},
       {"takeover 10s WARN", "takeover 20s", "takeover 40s", "takeover 80s", "-"}},
  };
  for (const auto& c : cases)
    check(c);
}

}  // namespace
}  // namespace wattlark::mqtt::client
