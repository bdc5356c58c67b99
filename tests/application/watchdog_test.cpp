#include "application/watchdog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/captured_log.hpp"
#include "support/notify_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::application {
namespace {

using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScopedEnv;

using namespace std::chrono_literals;

const Watchdog::TimePoint kStart = Watchdog::TimePoint{} + 1h;

// The world around a watchdog: a service manager that records what it is
// told, an MQTT thread that runs its posted tasks only when the test says,
// and a log.
struct Surroundings {
  std::vector<std::string> told;
  std::optional<Error> notifyFailure;
  std::vector<std::function<void()>> posted;
  CapturedLog log;

  Watchdog::Notify Notify() {
    return [this](std::string_view state) {
      told.emplace_back(state);
      return notifyFailure;
    };
  }
  Watchdog::PostToMqtt Post() {
    return [this](std::function<void()> task) { posted.push_back(std::move(task)); };
  }
  Watchdog Make(std::optional<Watchdog::Duration> timeout = 30s) {
    return Watchdog(log.Logger(), Notify(), timeout, Post(), kStart);
  }
  // The MQTT thread's event loop comes to what waits.
  void RunMqtt() {
    auto tasks = std::move(posted);
    posted.clear();
    for (auto& task : tasks)
      task();
  }
};

TEST(Watchdog, PingsOnlyWhenEveryThreadTurnedSinceTheLastPing) {
  const struct {
    bool mqttTurns;
    bool meterTurns;
    const char* stuck;  // nullptr: pinged
  } cases[] = {
      {true, true, nullptr},
      {false, true, "mqtt"},
      {true, false, "meter"},
      {false, false, "meter,mqtt"},
  };
  for (const auto& [mqttTurns, meterTurns, stuck] : cases) {
    SCOPED_TRACE(stuck ? stuck : "none stuck");
    Surroundings around;
    Watchdog watchdog = around.Make(30s);
    // A first round in which both turn: what counts after it is what they do since.
    EXPECT_EQ(watchdog.NextCheck(), kStart + 15s);
    around.RunMqtt();
    watchdog.MeterTurns()->Mark();
    watchdog.Check(kStart + 15s);
    ASSERT_THAT(around.told, ElementsAre("WATCHDOG=1"));
    around.told.clear();

    if (mqttTurns) around.RunMqtt();
    if (meterTurns) watchdog.MeterTurns()->Mark();
    watchdog.Check(kStart + 29s);  // not due yet
    EXPECT_THAT(around.told, IsEmpty());
    watchdog.Check(kStart + 30s);
    if (stuck == nullptr) {
      EXPECT_THAT(around.told, ElementsAre("WATCHDOG=1"));
      EXPECT_EQ(watchdog.NextCheck(), kStart + 45s);
      EXPECT_THAT(around.log.LinesAfterTime(), IsEmpty());
      continue;
    }
    EXPECT_THAT(around.told, IsEmpty());
    EXPECT_EQ(watchdog.NextCheck(), kStart + 31s);
    EXPECT_THAT(around.log.Lines(), IsEmpty()) << "a first look may follow a stopped process";
    for (const auto at : {31s, 32s}) {  // still stuck: withheld again, said once
      watchdog.Check(kStart + at);
      EXPECT_THAT(around.told, IsEmpty());
    }

    // The stuck thread comes back: the ping goes at the next look.
    around.RunMqtt();
    watchdog.MeterTurns()->Mark();
    watchdog.Check(kStart + 33s);
    EXPECT_THAT(around.told, ElementsAre("WATCHDOG=1"));
    EXPECT_EQ(watchdog.NextCheck(), kStart + 48s);
    EXPECT_THAT(
        around.log.LinesAfterTime(),
        ElementsAre("level=WARN msg=\"watchdog ping withheld\" stuck=" + std::string(stuck) + "\n",
                    "level=INFO msg=\"watchdog ping resumed\"\n"));
  }
}

// Stopped or suspended as a whole, the process resumes with a look past due
// before its other threads have run: that alone is no stall.
TEST(Watchdog, AProcessThatWasStoppedAsAWholeIsNoStall) {
  Surroundings around;
  Watchdog watchdog = around.Make(30s);
  watchdog.Check(kStart + 40s);
  around.RunMqtt();
  watchdog.MeterTurns()->Mark();
  watchdog.Check(kStart + 41s);
  EXPECT_THAT(around.told, ElementsAre("WATCHDOG=1"));
  EXPECT_THAT(around.log.Lines(), IsEmpty());
}

TEST(Watchdog, AnOldAnswerOfTheMqttThreadDoesNotCount) {
  Surroundings around;
  Watchdog watchdog = around.Make(30s);
  ASSERT_EQ(around.posted.size(), 1U);
  const std::function<void()> first = around.posted.front();
  around.RunMqtt();
  watchdog.MeterTurns()->Mark();
  watchdog.Check(kStart + 15s);
  ASSERT_THAT(around.told, ElementsAre("WATCHDOG=1"));
  // The task of the first round run once more, not the one posted with the ping.
  first();
  watchdog.MeterTurns()->Mark();
  watchdog.Check(kStart + 30s);
  EXPECT_THAT(around.told, ElementsAre("WATCHDOG=1"));
}

TEST(Watchdog, ReadyAndStoppingWithOrWithoutAWatchdog) {
  for (const std::optional<Watchdog::Duration> timeout :
       {std::optional<Watchdog::Duration>(30s), std::optional<Watchdog::Duration>()}) {
    Surroundings around;
    Watchdog watchdog = around.Make(timeout);
    watchdog.Ready();
    watchdog.Stopping();
    EXPECT_THAT(around.told, ElementsAre("READY=1", "STOPPING=1"));
    // Unwatched, the threads are left alone: no task, no wake-up of the meter.
    EXPECT_EQ(around.posted.empty(), !timeout);
    EXPECT_EQ(watchdog.MeterTurns() == nullptr, !timeout);
    EXPECT_EQ(watchdog.NextCheck() == Watchdog::TimePoint::max(), !timeout);
  }
}

TEST(Watchdog, WithoutAServiceManagerNothingIsSentNorPosted) {
  Surroundings around;
  Watchdog watchdog(around.log.Logger(), nullptr, 30s, around.Post(), kStart);
  watchdog.Ready();
  watchdog.Check(kStart + 1h);
  watchdog.Stopping();
  EXPECT_THAT(around.posted, IsEmpty());
  EXPECT_EQ(watchdog.MeterTurns(), nullptr);
  EXPECT_EQ(watchdog.NextCheck(), Watchdog::TimePoint::max());
  EXPECT_THAT(around.log.Lines(), IsEmpty());
}

// The meter must turn several times between two pings, however short the
// timeout, without waking more than it needs to on a long one.
TEST(Watchdog, TheMeterWakesSeveralTimesBetweenTwoPings) {
  const struct {
    Watchdog::Duration timeout;
    std::chrono::milliseconds idle;
  } cases[] = {{30s, 5s}, {3min, 5s}, {6s, 1s}, {1s, 166ms}, {10ms, 100ms}};
  for (const auto& [timeout, idle] : cases) {
    Surroundings around;
    EXPECT_EQ(around.Make(timeout).MeterTurns()->IdlePeriod(), idle);
  }
}

TEST(Watchdog, AMessageThatCannotBeSentIsSaidOnceAndChangesNothing) {
  Surroundings around;
  around.notifyFailure = Error("notify /run/systemd/notify: connection refused");
  Watchdog watchdog = around.Make(30s);
  watchdog.Ready();
  around.RunMqtt();
  watchdog.MeterTurns()->Mark();
  watchdog.Check(kStart + 15s);
  EXPECT_THAT(around.told, ElementsAre("READY=1", "WATCHDOG=1"));
  EXPECT_EQ(watchdog.NextCheck(), kStart + 30s);
  EXPECT_THAT(around.log.LinesAfterTime(),
              ElementsAre("level=WARN msg=\"service manager notification error\" state=\"READY=1\" "
                          "error=\"notify /run/systemd/notify: connection refused\"\n"));
}

// What the service manager puts in the environment, as the service reads it.
TEST(Watchdog, FromTheEnvironment) {
  testing::TempDir dir;
  const std::string socket = dir.Path("notify");
  testing::NotifyListener manager(socket);
  ASSERT_TRUE(manager.Bound());
  const struct {
    std::optional<std::string> notifySocket;
    std::optional<std::string> usec;
    Watchdog::TimePoint nextCheck;
    std::string log;
  } cases[] = {
      {socket, "30000000", kStart + 15s, ""},
      // Months: pinged every half hour rather than past the clock's end.
      {socket, "99999999999999999", kStart + 30min, ""},
      {socket, std::nullopt, Watchdog::TimePoint::max(), ""},
      // Without a socket to ping, no watchdog either.
      {std::nullopt, "30000000", Watchdog::TimePoint::max(), ""},
      {socket, "30s", Watchdog::TimePoint::max(),
       "level=WARN msg=\"service manager notification error\" "
       "error=\"WATCHDOG_USEC \\\"30s\\\": not a positive number of microseconds\"\n"},
      {"notify", "30000000", Watchdog::TimePoint::max(),
       "level=WARN msg=\"service manager notification error\" error=\"NOTIFY_SOCKET "
       "\\\"notify\\\": not an absolute path nor an abstract socket name\"\n"},
  };
  for (const auto& [notifySocket, usec, nextCheck, log] : cases) {
    SCOPED_TRACE(notifySocket.value_or("(unset)") + " " + usec.value_or("(unset)"));
    const ScopedEnv notifyEnv("NOTIFY_SOCKET", notifySocket);
    const ScopedEnv usecEnv("WATCHDOG_USEC", usec);
    const ScopedEnv pidEnv("WATCHDOG_PID", std::nullopt);
    Surroundings around;
    Watchdog watchdog = Watchdog::FromEnvironment(around.log.Logger(), around.Post(), kStart);
    EXPECT_EQ(watchdog.NextCheck(), nextCheck);
    std::string logged;
    for (const auto& line : around.log.LinesAfterTime())
      logged += line;
    EXPECT_EQ(logged, log);
    watchdog.Ready();
    if (notifySocket == socket) {
      EXPECT_EQ(manager.Receive(), "READY=1");
    }
  }
}

}  // namespace
}  // namespace wattlark::application
