// The built service against brokers that crash, paths that go silent and
// brokers that send what no broker should: it reconnects, loses nothing it
// kept, and never crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/retained.hpp"
#include "support/socket_broker.hpp"
#include "support/speaking_meter.hpp"
#include "support/subprocess.hpp"
#include "support/tcp_relay.hpp"

namespace wattlark::faults {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr const char* kLost = "msg=\"connection lost\"";

class BrokerRestarts : public ServiceFixture {};
class BrokerLimits : public ServiceFixture {};

// A broker restarted without persistence (or killed with it on, losing what
// came since its last save) comes back empty. The meter sends the same
// values every second, which a change-only publisher would never send again:
// every new connection gives the broker the latest value of each topic
// again, right after its own messages, so all three are retained again
// within moments of the reconnection.
TEST_F(BrokerRestarts, ABrokerThatLostItsRetainedMessagesGetsTheValuesBack) {
  ASSERT_TRUE(StartBroker());
  testing::Subprocess& run = StartService(BrokerUrl());
  const ServiceTopics topics(kDevice);
  const Values values(1);
  const testing::SpeakingMeter meter(pty_, values.Frame());
  const std::map<std::string, std::string> whole = {{topics.available, "online"},
                                                    {topics.base, values.base},
                                                    {topics.intensity, values.intensity},
                                                    {topics.power, values.power}};
  ASSERT_TRUE(WaitForRetained(broker_->Port(), whole, {topics.discovery})) << run.Stderr();

  broker_->Stop();
  ASSERT_EQ(broker_->Restart(), std::nullopt);
  ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, 2), 15s)) << run.Stderr();
  EXPECT_TRUE(WaitForRetained(broker_->Port(), whole, {topics.discovery}, 2s))
      << run.Stderr() << "\n"
      << broker_->Log();
  ExpectStopsCleanly(run);
  // Each value went once a connection: the frames themselves changed nothing.
  EXPECT_EQ(CountOf(run.Stderr(), "msg=\"publishing update\" name=PAPP"), 1u) << run.Stderr();
}

// mosquitto keeps nothing across a kill (no persistence), so each new broker
// holds only what the service sent it after the restart: after every restart
// it must get that round's values and the connection's own messages.
//
// Between the service and the broker sits a relay. A lost connection makes the
// service try again at once (or 1 s later when it lasted less than that),
// which always beats mosquitto's restart and then costs the 10 s retry delay.
// So most rounds pause the relay across the kill and the restart: the service
// sees its connection end only once the new broker listens. One round leaves
// the broker down over a retry, as a slow restart would; that round alone
// takes the retry delay, the test about 25 s in all.
TEST_F(BrokerRestarts, TenKillsLoseNoValueAndLeaveTheLastOnesRetained) {
  ASSERT_TRUE(StartBroker());
  testing::TcpRelay relay(broker_->Port());
  testing::Subprocess& run = StartService(MqttUrl(relay.Port()));
  ASSERT_TRUE(Connects(run));

  constexpr int kRestarts = 10;
  constexpr int kSlowRound = 1;
  const ServiceTopics topics(kDevice);
  for (int round = 1; round <= kRestarts; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    const Values values(round);
    if (round == kSlowRound) {
      broker_->Kill();
      // The relay ends the connection, then refuses the reconnection.
      ASSERT_TRUE(run.WaitForStderrText("msg=\"connection error\"", 10s)) << run.Stderr();
      ASSERT_TRUE(pty_.Write(values.Frame()));  // queued while the broker is down
      ASSERT_TRUE(run.WaitForStderr(AllOf(values.Updates()), 10s)) << run.Stderr();
      ASSERT_EQ(broker_->Restart(), std::nullopt);
    } else {
      relay.Pause();
      broker_->Kill();
      ASSERT_EQ(broker_->Restart(), std::nullopt);
      // Written into a connection whose broker is gone: never acknowledged.
      ASSERT_TRUE(pty_.Write(values.Frame()));
      ASSERT_TRUE(run.WaitForStderr(AllOf(values.Updates()), 10s)) << run.Stderr();
      relay.Resume();
    }
    const auto connections = static_cast<std::size_t>(round) + 1;
    ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, connections), 15s)) << run.Stderr();
    // The new broker gets this round's values and the connection's messages
    // before the next kill.
    auto retained = WaitForRetained(broker_->Port(),
                                    {{topics.available, "online"},
                                     {topics.base, values.base},
                                     {topics.intensity, values.intensity},
                                     {topics.power, values.power}},
                                    {topics.discovery});
    ASSERT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();
    EXPECT_THAT((*retained)[topics.discovery], StartsWith(R"({"availability_topic":)"));
  }

  ExpectStopsCleanly(run);
  EXPECT_EQ(CountOf(run.Stderr(), kEstablished), kRestarts + 1u) << run.Stderr();
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("mqtt publish error")));
}

class HalfOpenConnection : public ServiceFixture {};

// The path goes silent without a close on either side. mosquitto's
// max_keepalive (10 s, the least it takes) overrides the service's 20 s, so the
// loss shows within 15 s; the test takes about that.
TEST_F(HalfOpenConnection, IsNoticedWithinOneAndAHalfKeepAlivesAndLosesNothing) {
  ASSERT_TRUE(StartBroker({.extraConfig = {"max_keepalive 10"}}));
  testing::TcpRelay relay(broker_->Port());
  testing::Subprocess& run = StartService(MqttUrl(relay.Port()));
  ASSERT_TRUE(Connects(run));
  const Values before(1);
  ASSERT_TRUE(pty_.Write(before.Frame()));
  ASSERT_TRUE(Retained(broker_->Port(), 5)) << run.Stderr();  // the broker has them all

  const auto stalled = Clock::now();
  relay.Pause();
  // Sent into the silent path, never acknowledged: BASE and IINST change.
  const Values during(2);
  ASSERT_TRUE(pty_.Write(BaseContractFrame(during.base, during.intensity, before.power)));
  ASSERT_TRUE(run.WaitForStderr(AllOf({during.Updates()[0], during.Updates()[1]}), 10s))
      << run.Stderr();

  // The last packet from the broker came before the stall.
  // The margin is for a loaded machine (sanitizer builds, CI); the log line
  // below names the time the client itself waited.
  ASSERT_TRUE(run.WaitForStderrText(kLost, 15s + 3s)) << run.Stderr();
  EXPECT_LE(Clock::now() - stalled, 15s + 3s);
  EXPECT_THAT(run.Stderr(),
              HasSubstr("msg=\"connection lost\" mqtt.error=\"keep-alive timeout: no packet from "
                        "the broker for 15s\""));

  // Queued while no connection is up: PAPP changes.
  ASSERT_TRUE(pty_.Write(during.Frame()));
  ASSERT_TRUE(run.WaitForStderr(AllOf({during.Updates()[2]}), 10s)) << run.Stderr();
  // What the broker holds now, then what the new connection brings: each
  // topic once, the messages of the stall first.
  auto subscriber = testing::TestSubscriber::Start(broker_->Port(), "#");
  ASSERT_TRUE(subscriber) << subscriber.error().Text();
  ASSERT_TRUE(subscriber->Receive(5));
  relay.Resume();
  ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, 2), 12s)) << run.Stderr();
  EXPECT_EQ(relay.Accepted(), 2u) << "a fresh connection";

  // The new connection brings the values of the stall in order, and the
  // discovery document and "online" once each. Exchanges the stall cut short
  // after the broker had the values of `before` come again first: harmless
  // copies of what it holds already.
  const ServiceTopics topics(kDevice);
  const std::map<std::string, std::string> had = {{topics.base, before.base},
                                                  {topics.intensity, before.intensity},
                                                  {topics.power, before.power}};
  std::vector<std::string> values;
  std::size_t discoveries = 0, onlines = 0;
  while (values.size() < 3 || discoveries == 0 || onlines == 0) {
    auto next = subscriber->Receive(1);
    ASSERT_TRUE(next) << next.error().Text() << "\n" << run.Stderr();
    const auto& message = next->front();
    if (message.topic == topics.discovery) {
      ++discoveries;
    } else if (message.topic == topics.available) {
      if (message.payload == "online") ++onlines;
    } else if (had.at(message.topic) != message.payload || !values.empty()) {
      values.push_back(message.topic + " " + message.payload);
    }
  }
  EXPECT_THAT(values, ElementsAre(topics.base + " " + during.base,
                                  topics.intensity + " " + during.intensity,
                                  topics.power + " " + during.power));
  EXPECT_EQ(discoveries, 1u);
  EXPECT_EQ(onlines, 1u);

  ExpectStopsCleanly(run);
}

class HostileBroker : public ServiceFixture {};

// What only a broken or hostile broker sends, right after its CONNACK. Each
// round costs the 1 s pause that keeps a broker that drops every connection
// from being hammered.
TEST_F(HostileBroker, BrokenPacketsEndTheConnectionNeverTheService) {
  struct Kind {
    std::string name;
    std::string bytes;
  };
  const std::array<Kind, 4> kinds = {{
      {"PUBACK too short", std::string("\x40\x01\x00", 3)},
      {"remaining length of 256 MiB", std::string("\x30\xff\xff\xff\x7f", 5)},
      {"SUBSCRIBE, a client's packet", std::string("\x82\x07\x00\x01\x00\x00\x01t\x00", 9)},
      {"DISCONNECT: server busy", std::string("\xe0\x01\x89", 3)},
  }};
  constexpr std::size_t kRounds = 2 * kinds.size();
  using testing::SocketConnection;
  testing::SocketBroker broker([&](SocketConnection& connection) {
    if (!connection.Accept()) return;
    if (connection.Index() >= kRounds) return connection.Serve();
    connection.Send(kinds[connection.Index() % kinds.size()].bytes);
    while (connection.Read()) {
    }
  });
  testing::Subprocess& run = StartService(broker.Url());
  ASSERT_TRUE(broker.WaitFor("0 CONNECT")) << run.Stderr();
  const Values values(1);
  ASSERT_TRUE(pty_.Write(values.Frame()));

  const ServiceTopics topics(kDevice);
  ASSERT_TRUE(broker.WaitFor(
      std::to_string(kRounds) + " PUBLISH " + topics.power + " " + values.power, 30s))
      << run.Stderr();
  const auto rss = RssAnonKiB(run.Pid());
  ASSERT_TRUE(rss);
#ifndef __SANITIZE_ADDRESS__  // its shadow memory and quarantine say nothing of ours
  // A few MiB is what the service needs; a buffer sized by a hostile length
  // would be hundreds.
  EXPECT_LT(*rss, 32 * 1024) << "KiB";
#endif

  // The broker saw the last PUBLISH, but the line the service wrote before it
  // may still be in the pipe to the collector: wait for it, not for luck.
  ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, kRounds + 1), 10s)) << run.Stderr();
  const std::string err = run.Stderr();
  EXPECT_EQ(CountOf(err, kEstablished), kRounds + 1) << err;
  EXPECT_EQ(CountOf(err, kLost), kRounds) << err;
  for (std::size_t index = 0; index < kRounds; ++index) {
    SCOPED_TRACE(kinds[index % kinds.size()].name);
    EXPECT_EQ(broker.EventsOf(index).back(), "CLOSED");
  }

  ExpectStopsCleanly(run);
  // PUBREL and PINGREQ come whenever their time comes.
  std::vector<std::string> last;
  for (const auto& event : broker.EventsOf(kRounds)) {
    if (event.starts_with("PUBLISH ") || event.starts_with("DISCONNECT ")) last.push_back(event);
  }
  ASSERT_GE(last.size(), 2u);
  EXPECT_THAT(std::vector(last.end() - 2, last.end()),
              ElementsAre("PUBLISH " + topics.available + " offline", "DISCONNECT 0"))
      << run.Stderr();
}

// A broker that floods PUBLISH packets while it reads nothing: the answers
// owed to it cannot pile up, since the service stops reading once too many
// wait to be written; the broker's silence then ends the connection by the
// keep-alive, and the next connection delivers as usual.
TEST_F(HostileBroker, AFloodWhileReadingNothingCannotGrowTheServicesMemory) {
  constexpr std::size_t kCap = std::size_t{512} << 20;
  std::atomic<pid_t> service{0};
  std::promise<std::pair<std::size_t, std::optional<long>>> flooded;
  using testing::SocketConnection;
  testing::SocketBroker broker([&](SocketConnection& connection) {
    if (connection.Index() > 0) {
      if (connection.Accept()) connection.Serve();
      return;
    }
    mqtt::client::Connack connack;
    connack.properties.serverKeepAlive = 2;  // lost 3 s after the last packet read
    if (!connection.Accept(connack)) return;
    // QoS 1 on topic "t", packet identifier 1: each one owes a PUBACK.
    const std::string publish("\x32\x06\x00\x01t\x00\x01\x00", 8);
    const std::size_t bytes = connection.Flood(publish, kCap, 1s);
    flooded.set_value({bytes, RssAnonKiB(service.load())});
    connection.Discard();
  });
  testing::Subprocess& run = StartService(broker.Url());
  service = run.Pid();
  auto result = flooded.get_future();
  ASSERT_EQ(result.wait_for(90s), std::future_status::ready) << "the service never stopped reading";
  const auto [bytes, rss] = result.get();
  EXPECT_LT(bytes, kCap) << "the service took in everything";
  ASSERT_TRUE(rss);
#ifndef __SANITIZE_ADDRESS__  // its shadow memory and quarantine say nothing of ours
  // About 1 MiB is the service's own; the answers owed are bounded at 64 KiB.
  EXPECT_LT(*rss, 8 * 1024) << "KiB after " << bytes << " bytes of flood";
#endif
  std::printf("flood: %zu bytes before the service stopped reading; RssAnon %ld KiB\n", bytes,
              *rss);

  ASSERT_TRUE(run.WaitForStderrText("keep-alive timeout", 15s)) << run.Stderr();
  ASSERT_TRUE(broker.WaitFor("1 CONNECT", 15s)) << run.Stderr();
  const Values values(1);
  ASSERT_TRUE(pty_.Write(values.Frame()));
  const ServiceTopics topics(kDevice);
  EXPECT_TRUE(broker.WaitFor("1 PUBLISH " + topics.power + " " + values.power)) << run.Stderr();
  ExpectStopsCleanly(run);
}

// A broker capped at QoS 1, as some managed brokers are: MQTT 5 forbids a
// client to publish above the broker's Maximum QoS, so the service publishes
// at QoS 1 and says so once; every value lands, retained.
TEST_F(BrokerLimits, ABrokerCappedAtQoS1GetsEveryValue) {
  testing::MosquittoOptions options;
  options.listeners.front().extraConfig = {"max_qos 1"};
  ASSERT_TRUE(StartBroker(options));
  testing::Subprocess& run = StartService(BrokerUrl());
  const ServiceTopics topics(kDevice);
  const Values values(1);
  ASSERT_TRUE(pty_.Write(values.Frame()));
  EXPECT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics.available, "online"},
                               {topics.base, values.base},
                               {topics.intensity, values.intensity},
                               {topics.power, values.power}},
                              {topics.discovery}))
      << run.Stderr();
  ExpectStopsCleanly(run);
  const std::string err = run.Stderr();
  EXPECT_EQ(CountOf(err, "level=INFO msg=\"publishing at the broker's maximum QoS\" mqtt.qos=1"),
            1u)
      << err;
  EXPECT_EQ(CountOf(err, "mqtt message dropped"), 0u) << err;
  auto retained = Retained(broker_->Port(), 5);
  ASSERT_TRUE(retained) << retained.error().Text();
  EXPECT_EQ((*retained)[topics.available], "offline");
}

}  // namespace
}  // namespace wattlark::faults
