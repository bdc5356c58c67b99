// The built service where delivery itself goes wrong: an exchange cut in its
// middle, a message the broker will not take, an outage of weeks, a stop with
// more queued than the broker can take in time. Nothing it could keep is lost
// and nothing stays stuck.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "mqtt/client/packet/decode.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "mqtt/client/packet/frame.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/raw_mqtt.hpp"
#include "support/socket_broker.hpp"
#include "support/speaking_meter.hpp"
#include "support/subprocess.hpp"
#include "support/tcp_relay.hpp"

namespace wattlark::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Passage = testing::TcpRelay::Passage;

class DeliveryFaults : public ServiceFixture {};

// mosquitto releases a QoS 2 message to subscribers and to its retained store
// only on PUBREL. The path loses the service's PUBREL for the power value and
// goes down; only the same message, sent again on the next connection, can
// still land the value.
TEST_F(DeliveryFaults, AnExchangeCutAfterPubrecIsSentAgainAndLands) {
  ASSERT_TRUE(StartBroker());
  const ServiceTopics topics(kDevice);
  std::atomic<bool> cut = false;
  // Touched by the relay's thread alone.
  mqtt::client::FrameSplitter splitter;
  std::optional<std::uint16_t> powerId;
  testing::TcpRelay relay(broker_->Port(), [&](std::size_t link, std::string_view bytes) {
    if (link > 0) return Passage{std::string(bytes)};
    Passage passage;
    splitter.Append(bytes);
    for (auto next = splitter.Next(); next && *next; next = splitter.Next()) {
      auto packet = mqtt::client::Decode(**next);
      if (packet) {
        if (const auto* publish = std::get_if<mqtt::client::Publish>(&*packet);
            publish && publish->topic == topics.power) {
          powerId = publish->packetId;
        }
        if (const auto* pubrel = std::get_if<mqtt::client::Pubrel>(&*packet);
            pubrel && pubrel->packetId == powerId) {
          cut = true;
          passage.cut = true;
          return passage;
        }
      }
      passage.forward += testing::RawPacket((**next).header, (**next).body);
    }
    return passage;
  });
  testing::Subprocess& run = StartService(MqttUrl(relay.Port()));
  ASSERT_TRUE(Connects(run));

  const Values values(1);
  ASSERT_TRUE(pty_.Write(values.Frame()));
  ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, 2), 15s)) << run.Stderr();
  EXPECT_TRUE(cut);
  auto retained = WaitForRetained(broker_->Port(), {{topics.available, "online"},
                                                    {topics.base, values.base},
                                                    {topics.intensity, values.intensity},
                                                    {topics.power, values.power}});
  EXPECT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();

  ExpectStopsCleanly(run);
}

// A broker that answers everything but a PUBLISH on `topic`, which it ends
// the connection for (DISCONNECT "not authorized").
testing::SocketBroker::Script refusingByDisconnecting(const std::string& topic) {
  return [topic](testing::SocketConnection& connection) {
    if (!connection.Accept()) return;
    while (auto packet = connection.Read(60s)) {
      const auto* publish = std::get_if<mqtt::client::Publish>(&*packet);
      if (publish && publish->topic == topic) {
        connection.Send(mqtt::client::EncodeDisconnect(mqtt::client::ReasonCode::kNotAuthorized));
        // Closing with the client's next packets unread would reset the
        // connection, and a reset reads as a network fault, which rightly
        // does not count: wait for the client to close first.
        while (connection.Read(5s)) {
        }
        return;
      }
      if (!connection.Answer(*packet)) return;
    }
  };
}

// Some brokers answer a topic they do not allow by ending the connection. The
// message then comes first on every connection; the service gives it up after
// three and delivers what stood behind it, in order.
TEST_F(DeliveryFaults, AMessageTheBrokerRefusesByDisconnectingIsDroppedNotRetriedForever) {
  const ServiceTopics topics(kDevice);
  testing::SocketBroker broker(refusingByDisconnecting(topics.intensity));
  testing::Subprocess& run = StartService(broker.Url());
  ASSERT_TRUE(Connects(run));
  const Values values(1);
  ASSERT_TRUE(pty_.Write(values.Frame()));

  ASSERT_TRUE(run.WaitForStderrText("msg=\"mqtt message dropped\"", 30s)) << run.Stderr();
  const std::size_t last = CountOf(run.Stderr(), kEstablished);
  ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, last + 1), 15s)) << run.Stderr();
  ASSERT_TRUE(
      broker.WaitFor(std::to_string(last) + " PUBLISH " + topics.power + " " + values.power))
      << run.Stderr();
  ExpectStopsCleanly(run);

  const std::string err = run.Stderr();
  EXPECT_EQ(CountOf(err, "msg=\"mqtt message dropped\""), 1u) << err;
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"mqtt message dropped\" mqtt.topic=" +
                             topics.intensity + " mqtt.reason=\"refused by the broker: "));
  EXPECT_THAT(err, HasSubstr("server disconnected (reason: 135)\""));
  // Three connections ended on it; the fourth delivers the rest.
  EXPECT_EQ(last, 3u) << err;
  std::vector<std::string> published;
  for (const auto& event : broker.EventsOf(last)) {
    if (event.starts_with("PUBLISH ")) published.push_back(event.substr(0, event.find(' ', 8)));
  }
  // The index, delivered on the first connection, comes again after the
  // connection's own messages, as on every connection; the refused current
  // does not.
  EXPECT_THAT(published,
              ::testing::ElementsAre("PUBLISH " + topics.power, "PUBLISH " + topics.discovery,
                                     "PUBLISH " + topics.available, "PUBLISH " + topics.base,
                                     "PUBLISH " + topics.available));
}

// The same broker refusing the discovery document, which every connection
// sends of itself: once refused, it is not sent again on the connections that
// follow, so the service does not reconnect for ever (one ERROR), and the
// connection after the verdict stays up and carries the values.
TEST_F(DeliveryFaults, AConnectionMessageTheBrokerRefusesDoesNotKeepTheServiceReconnecting) {
  const ServiceTopics topics(kDevice);
  testing::SocketBroker broker(refusingByDisconnecting(topics.discovery));
  testing::Subprocess& run = StartService(broker.Url());
  const testing::SpeakingMeter meter(pty_, Values(1).Frame());
  ASSERT_TRUE(
      run.WaitForStderrText("msg=\"mqtt message dropped\" mqtt.topic=" + topics.discovery, 30s))
      << run.Stderr();
  // The verdict came as the connection it ended closed; the next one delivers.
  const std::size_t verdict = CountOf(run.Stderr(), kEstablished);
  ASSERT_TRUE(
      broker.WaitFor(std::to_string(verdict) + " PUBLISH " + topics.power + " " + Values(1).power))
      << run.Stderr();
  // Ten seconds of frames: no further connection.
  EXPECT_FALSE(run.WaitForStderr(AtLeast(kEstablished, verdict + 2), 10s)) << run.Stderr();
  ExpectStopsCleanly(run);
  EXPECT_EQ(CountOf(run.Stderr(), "msg=\"mqtt message dropped\""), 1u) << run.Stderr();
}

// Weeks without a broker: past 100,000 queued messages only the newest value
// of each topic stays, the log says so once, and the broker gets the newest
// values when it is back.
TEST_F(DeliveryFaults, ALongOutageKeepsTheNewestValueOfEachTopic) {
  ASSERT_TRUE(StartBroker());
  broker_->Kill();  // out of reach from the start; it comes back on the same port
  // At its default level: a log line for each of many frames would only cost time.
  testing::Subprocess& run =
      Start(ServiceArgs(BrokerUrl(), pty_.SlavePath(), kDevice, /*verbose=*/false));
  ASSERT_TRUE(run.WaitForStderrText("msg=\"connection error\"", 10s)) << run.Stderr();

  constexpr int kFrames = 34'000;  // three changed values each: past the bound
  std::string frames;
  for (int round = 1; round <= kFrames; ++round)
    frames += Values(round).Frame();
  ASSERT_TRUE(pty_.Write(frames));
  ASSERT_TRUE(run.WaitForStderrText("msg=\"mqtt queue collapsed\"", 30s)) << run.Stderr();
  ASSERT_EQ(broker_->Restart(), std::nullopt);

  const Values last(kFrames);
  const ServiceTopics topics(kDevice);
  auto retained = WaitForRetained(broker_->Port(),
                                  {{topics.available, "online"},
                                   {topics.base, last.base},
                                   {topics.intensity, last.intensity},
                                   {topics.power, last.power}},
                                  {topics.discovery}, 30s);
  EXPECT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();
  ExpectStopsCleanly(run);

  const std::string err = run.Stderr();
  EXPECT_EQ(CountOf(err, "msg=\"mqtt queue collapsed\""), 1u) << err;
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"mqtt queue collapsed\" mqtt.superseded=99998 "
                             "mqtt.kept=3 mqtt.reason=\"more than 100000 messages queued\""));
}

// Stopped with a backlog that a slow path to the broker cannot carry within
// the stop's bound: superseded values give way, so that the newest value of
// each topic and then "offline" still arrive.
TEST_F(DeliveryFaults, AStopWithABacklogStillDeliversTheNewestValuesAndOffline) {
  ASSERT_TRUE(StartBroker());
  // About 20 KB a second towards the broker: some 300 messages.
  testing::TcpRelay relay(broker_->Port(), [](std::size_t, std::string_view bytes) {
    std::this_thread::sleep_for(bytes.size() * 50us);
    return Passage{std::string(bytes)};
  });
  testing::Subprocess& run = StartService(MqttUrl(relay.Port()));
  ASSERT_TRUE(Connects(run));

  constexpr int kFrames = 2'000;
  std::string frames;
  for (int round = 1; round <= kFrames; ++round)
    frames += Values(round).Frame();
  ASSERT_TRUE(pty_.Write(frames));
  const Values last(kFrames);
  ASSERT_TRUE(run.WaitForStderr(AllOf(last.Updates()), 30s)) << run.Stderr();
  run.Signal(SIGTERM);
  const auto status = run.Wait(20s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();

  const ServiceTopics topics(kDevice);
  auto retained = WaitForRetained(broker_->Port(), {{topics.available, "offline"},
                                                    {topics.base, last.base},
                                                    {topics.intensity, last.intensity},
                                                    {topics.power, last.power}});
  EXPECT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();
  EXPECT_THAT(run.Stderr(),
              HasSubstr("mqtt.reason=\"stopping with more queued than the broker took in time\""));
}

}  // namespace
}  // namespace wattlark::faults
