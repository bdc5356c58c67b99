// What Home Assistant shows of the service when it ends without a goodbye,
// when its path goes silent, and when other services share the broker: the
// availability topic must end "offline" when the service is gone and
// "online" while it runs, whatever the order in which the broker learns of
// its connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "mqtt/client/packet/frame.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_subscriber.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/retained.hpp"
#include "support/speaking_meter.hpp"
#include "support/subprocess.hpp"
#include "support/tcp_relay.hpp"

namespace wattlark::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReceivedMessage;
using testing::TcpRelay;
using Clock = std::chrono::steady_clock;

constexpr const char* kLost = "msg=\"connection lost\"";
constexpr const char* kTakenOver = "msg=\"another client uses this device id\"";

// The availability messages a subscriber gets within `bound`, until one
// carries `last`.
Result<std::vector<std::string>> availabilityUntil(testing::TestSubscriber& subscriber,
                                                   const std::string& last,
                                                   std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::vector<std::string> payloads;
  while (payloads.empty() || payloads.back() != last) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto next = subscriber.Receive(1, std::max(left, std::chrono::milliseconds(1)));
    if (!next) return Fail(next.error());
    payloads.push_back(next->front().payload);
  }
  return payloads;
}

// A service that dies without a word leaves its will: the broker publishes
// "offline", retained. One stopped by SIGTERM says "offline" itself and then
// DISCONNECT, which tells the broker to drop the will: one "offline", not two.
class Availability : public ServiceFixture {};

TEST_F(Availability, AKilledServiceIsOfflineByItsWillAndAStoppedOneSaysItOnce) {
  const ServiceTopics topics(kDevice);
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "SIGKILL" : "SIGTERM");
    auto broker = testing::Mosquitto::Start();
    ASSERT_TRUE(broker) << broker.error().Text();
    testing::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    testing::Subprocess run(ServiceArgs(MqttUrl(broker->Port()), pty.SlavePath(), kDevice));
    ASSERT_TRUE(Connects(run));
    auto watcher = testing::TestSubscriber::Start(broker->Port(), topics.available);
    ASSERT_TRUE(watcher) << watcher.error().Text();
    auto online = availabilityUntil(*watcher, "online", 10s);
    ASSERT_TRUE(online) << online.error().Text() << "\n" << run.Stderr();

    if (killed) {
      run.Kill();
    } else {
      ExpectStopsCleanly(run);
    }
    auto offline = watcher->Receive(1, 5s);
    ASSERT_TRUE(offline) << offline.error().Text() << "\n" << broker->Log();
    EXPECT_EQ(offline->front(), (ReceivedMessage{topics.available, "offline", true}));
    auto more = watcher->Receive(1, 2s);
    EXPECT_FALSE(more) << more->front();
  }
}

// The path to the broker dies without a close: first from the broker to the
// service, then the other way too, as a NAT that forgets the connection
// would. The service still reaches the broker with its next PINGREQ, so the
// broker gives up on the old connection 20 s after the service does; the
// service reconnects at once over a fresh path meanwhile. With a client
// identifier of its own, the broker ends the old session as the new one
// comes: its will ("offline") lands before the new "online", never after.
// About 55 s: the service's 20 s keep-alive, 1.5 times, and the broker's.
TEST_F(Availability, AReconnectionPastASilentPathEndsOnlineAndStaysSo) {
  ASSERT_TRUE(StartBroker());
  std::promise<void> pinged;
  std::atomic<bool> pingSeen = false;
  mqtt::client::FrameSplitter splitter;  // the relay thread's alone
  TcpRelay relay(broker_->Port(), [&](std::size_t link, std::string_view bytes) {
    if (link == 0 && !pingSeen) {
      splitter.Append(bytes);
      for (auto next = splitter.Next(); next && *next; next = splitter.Next()) {
        if ((**next).Type() == mqtt::client::PacketType::kPingreq && !pingSeen.exchange(true)) {
          pinged.set_value();
        }
      }
    }
    return TcpRelay::Passage{std::string(bytes)};
  });
  testing::Subprocess& run = StartService(MqttUrl(relay.Port()));
  const ServiceTopics topics(kDevice);
  const Values values(1);
  // Longer than the meter's 30 s of silence: it keeps speaking.
  const testing::SpeakingMeter meter(pty_, values.Frame());
  ASSERT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics.available, "online"}, {topics.power, values.power}}))
      << run.Stderr();
  auto watcher = testing::TestSubscriber::Start(broker_->Port(), topics.available);
  ASSERT_TRUE(watcher) << watcher.error().Text();
  ASSERT_TRUE(availabilityUntil(*watcher, "online", 10s));

  relay.SilenceOpenLinks(TcpRelay::Direction::kToClient);
  ASSERT_EQ(pinged.get_future().wait_for(25s), std::future_status::ready) << run.Stderr();
  const auto lastHeard = Clock::now();
  relay.SilenceOpenLinks(TcpRelay::Direction::kToServer);

  // The service gives up 30 s after the last packet it got, before the ping.
  ASSERT_TRUE(run.WaitForStderrText(kLost, 15s)) << run.Stderr();
  ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, 2), 10s)) << run.Stderr();
  EXPECT_EQ(relay.Accepted(), 2u) << "a fresh path";
  auto turn = availabilityUntil(*watcher, "online", 10s);
  ASSERT_TRUE(turn) << turn.error().Text() << "\n" << run.Stderr();
  EXPECT_THAT(*turn, ::testing::ElementsAre("offline", "online"))
      << "the old session's will, then the new connection's own message";

  // Past the moment the broker's keep-alive would have ended the old
  // connection, 1.5 × 20 s after the ping: nothing more.
  const auto quietUntil = lastHeard + 30s + 3s;
  auto late = watcher->Receive(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - Clock::now()));
  EXPECT_FALSE(late) << late->front() << "\n" << broker_->Log();
  EXPECT_TRUE(WaitForRetained(broker_->Port(), {{topics.available, "online"}}));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr(kTakenOver))) << "it took over its own old session";
  ExpectStopsCleanly(run);
}

// Two services with their own device ids share the broker without ever
// touching each other's connection.
TEST_F(Availability, ServicesWithTheirOwnDeviceIdsLeaveEachOtherAlone) {
  ASSERT_TRUE(StartBroker());
  testing::Subprocess& kitchen = StartService(BrokerUrl(), "kitchen");
  ASSERT_TRUE(Connects(kitchen));
  testing::PseudoTerminal garageLine;
  ASSERT_TRUE(garageLine.Ok());
  testing::Subprocess garage(ServiceArgs(BrokerUrl(), garageLine.SlavePath(), "garage"));
  ASSERT_TRUE(Connects(garage));

  const ServiceTopics kitchenTopics("kitchen"), garageTopics("garage");
  EXPECT_TRUE(WaitForRetained(
      broker_->Port(), {{kitchenTopics.available, "online"}, {garageTopics.available, "online"}}));
  // A takeover would have ended the first connection as the second came up.
  EXPECT_FALSE(kitchen.WaitForStderrText(kLost, 1s)) << kitchen.Stderr();
  ExpectStopsCleanly(kitchen);
  ExpectStopsCleanly(garage);
  EXPECT_EQ(CountOf(kitchen.Stderr(), kEstablished), 1u) << kitchen.Stderr();
  EXPECT_EQ(CountOf(garage.Stderr(), kEstablished), 1u) << garage.Stderr();
}

// Two services with one device id (a cloned SD card) take the broker session
// from each other. mosquitto 2.0.11 ends the old connection with a bare close
// rather than DISCONNECT 0x8E, as the other one connects. Each service names
// the fault once, blames none of its messages for those closes (nothing is
// dropped), and backs off, so that the availability changes a few times a
// minute, not every second. About 80 s.
TEST_F(Availability, TwinsNameTheFaultOnceAndBackOff) {
  ASSERT_TRUE(StartBroker());
  testing::Subprocess& first = StartService(BrokerUrl());
  const testing::SpeakingMeter firstMeter(pty_, Values(1).Frame());
  ASSERT_TRUE(Connects(first));
  testing::PseudoTerminal secondLine;
  ASSERT_TRUE(secondLine.Ok());
  testing::Subprocess second(ServiceArgs(BrokerUrl(), secondLine.SlavePath(), kDevice));
  const testing::SpeakingMeter secondMeter(secondLine, Values(2).Frame());
  for (testing::Subprocess* twin : {&first, &second}) {
    ASSERT_TRUE(twin->WaitForStderrText(kTakenOver, 60s)) << twin->Stderr();
  }

  const ServiceTopics topics(kDevice);
  auto watcher = testing::TestSubscriber::Start(broker_->Port(), topics.available);
  ASSERT_TRUE(watcher) << watcher.error().Text();
  ASSERT_TRUE(watcher->Receive(1));  // the retained one
  std::size_t changes = 0;
  const auto minute = Clock::now() + 60s;
  for (auto left = minute - Clock::now(); left > 0s; left = minute - Clock::now()) {
    if (!watcher->Receive(1, std::chrono::duration_cast<std::chrono::milliseconds>(left))) break;
    ++changes;
  }
  EXPECT_LT(changes, 10u) << first.Stderr() << second.Stderr();
  ExpectStopsCleanly(first);
  ExpectStopsCleanly(second);
  for (testing::Subprocess* twin : {&first, &second}) {
    const std::string err = twin->Stderr();
    EXPECT_EQ(CountOf(err, kTakenOver), 1u) << err;
    EXPECT_THAT(err, HasSubstr("mqtt.deviceid=faults mqtt.clientid=wattlark"));
    EXPECT_THAT(err, HasSubstr("mqtt.fix=\"set device-id, or give a cloned card a machine id"));
    EXPECT_EQ(CountOf(err, "mqtt message dropped"), 0u) << err;
  }
}

// A stop the broker does not see through: paused (a loaded host) just before
// the SIGTERM and resumed once the service has ended, it has not
// acknowledged "offline" when the 5 s drain runs out. The service then ends
// with DISCONNECT 0x04, so that the broker publishes the will when it reads
// it: the availability ends "offline", not "online" for good.
TEST_F(Availability, AStopTheBrokerDidNotAcknowledgeLeavesTheWill) {
  ASSERT_TRUE(StartBroker());
  testing::Subprocess& run = StartService(BrokerUrl());
  const ServiceTopics topics(kDevice);
  const Values values(1);
  ASSERT_TRUE(pty_.Write(values.Frame()));
  ASSERT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics.available, "online"}, {topics.power, values.power}}))
      << run.Stderr();

  ASSERT_EQ(::kill(broker_->Pid(), SIGSTOP), 0);
  ExpectStopsCleanly(run);
  ASSERT_EQ(::kill(broker_->Pid(), SIGCONT), 0);
  EXPECT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics.available, "offline"}, {topics.power, values.power}}))
      << run.Stderr() << "\n"
      << broker_->Log();
  EXPECT_THAT(run.Stderr(), HasSubstr("msg=\"mqtt messages not delivered\""));
}

}  // namespace
}  // namespace wattlark::faults
