// The publisher as the program sees it, on a scripted broker in real time:
// what its options put on the wire, the lines its log gets, what Publish
// refuses, and publishing from many threads. How the connection cycle
// itself meets a broker's faults is tested in simulated time, on the
// connection manager (tests/mqtt/client/cycle_*_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client/packet/encode.hpp"
#include "publisher_fixture.hpp"
#include "support/scripted_broker.hpp"

namespace wattlark::mqtt {
namespace {

// The publisher fixture's helpers.
using namespace testing;

namespace asio = boost::asio;
using client::ReasonCode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScriptedBroker;
using testing::ScriptedConnection;

// Any URL does: the broker's connector never looks at it.
constexpr std::string_view kUrl = "mqtt://broker.test:1883";

// The product's settings, with the connector of `broker`.
client::ClientSettings On(ScriptedBroker& broker) {
  return {.proxies = client::transport::ProxySettings{}, .connector = broker.Connector()};
}

// Accepts every connection and answers like a broker. A lambda: as a plain
// function in this unnamed namespace, g++ 12 at -O2 lost its reference
// parameter by the time the coroutine ran.
const auto kServe = [](ScriptedConnection& connection) -> asio::awaitable<void> {
  if (!co_await connection.Accept()) co_return;
  co_await connection.Serve();
};

// What the client sent that does not depend on timing: PUBLISH and
// DISCONNECT, in order (a PUBREL may come before or after the next PUBLISH).
std::vector<std::string> sent(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const auto& event : events) {
    if (event.starts_with("PUBLISH ") || event.starts_with("DISCONNECT ")) kept.push_back(event);
  }
  return kept;
}

// The program's options: discovery and "online" on every connection, "offline"
// on Disconnect and as the will, and the device id `deviceId`.
Options ServiceOptions(const std::string& deviceId) {
  Options options = ProgramOptions("wl");
  options.will = RetainedMessage{"wl/availability", "offline"};
  options.deviceId = deviceId;
  return options;
}

// What the options become: the CONNECT's identifier, will and login, the
// messages around the connection; without options, Disconnect only
// disconnects. (Started fails the test if the log shows the password.)
TEST(PublisherFacade, OptionsShapeTheConnectAndTheMessagesAroundIt) {
  struct Case {
    std::string name;
    std::optional<Options> options;
    std::string clientId;
    std::optional<client::Will> will;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"none", std::nullopt, "", std::nullopt, {"DISCONNECT 0"}},
      {"the service's",
       ServiceOptions("kitchen"),
       "wattlark3171d89ad00530f",
       client::Will{.qos = client::QoS::kAtLeastOnce,
                    .retain = true,
                    .topic = "wl/availability",
                    .payload = "offline"},
       {"PUBLISH wl/config " + kConfig, "PUBLISH wl/availability online",
        "PUBLISH wl/availability offline", "DISCONNECT 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<client::Connect> connect;  // the client's thread's until Disconnect
    ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      connect = co_await connection.Accept();
      co_await connection.Serve();
    });
    auto publisher =
        StartPublisher("mqtt://meter:s%40cret@broker.test:1883", c.options, On(broker));
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->clientId, c.clientId);
    EXPECT_EQ(connect->will, c.will);
    EXPECT_EQ(connect->userName, "meter");
    EXPECT_EQ(connect->password, "s@cret");
    EXPECT_THAT(sent(broker.EventsOf(0)), ElementsAreArray(c.sent));
    EXPECT_THAT(broker.EventsOf(1), IsEmpty());
  }
}

// Each thing the connection manager reports becomes one log line, and a
// dropped message's topic is handed over once, for the forwarder to offer
// the value again.
TEST(PublisherFacade, WhatTheCycleReportsIsLoggedOnce) {
  struct Case {
    std::string name;
    ScriptedBroker::Script script;
    std::string waitFor;  // before Disconnect
    std::vector<std::string> lines;
    std::set<std::string> dropped;
  };
  const Case cases[] = {
      {"a message refused",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.Accept()) co_return;
         while (auto packet = co_await connection.Read()) {
           const auto* publish = std::get_if<client::Publish>(&*packet);
           if (publish && publish->topic == "wl/papp") {
             client::Pubrec pubrec{.packetId = publish->packetId,
                                   .reason = ReasonCode::kQuotaExceeded};
             pubrec.properties.reasonString = "over quota";
             co_await connection.Send(client::Encode(pubrec).value());
           } else if (!co_await connection.Answer(*packet)) {
             co_return;
           }
         }
       },
       "msg=\"mqtt message dropped\"",
       {"level=ERROR msg=\"mqtt message dropped\" topic=wl/papp reason=\"refused by the broker "
        "(reason: 151): over quota\"\n"},
       {"wl/papp"}},
      {"the session taken over",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.Accept()) co_return;
         co_await connection.Send(client::EncodeDisconnect(ReasonCode::kSessionTakenOver));
         while (co_await connection.Read()) {
         }
       },
       "msg=\"another client uses this device id\"",
       {"level=DEBUG msg=\"connection lost\" error=\"server disconnected (reason: 142)\"\n",
        "level=WARN msg=\"another client uses this device id\" deviceid=kitchen "
        "clientid=wattlark3171d89ad00530f error=\"server disconnected (reason: 142)\" "
        "fix=\"set device-id, or give a cloned card a machine id of its own (see "
        "Troubleshooting)\"\n"},
       {}},
      {"no broker at the stop",
       [](ScriptedConnection&) -> asio::awaitable<void> { co_return; },
       std::string(kConnectionError),
       {"level=ERROR msg=\"connection error\" error=\"failed to connect to "
        "mqtt://broker.test:1883: sending CONNECT: write: broken pipe\"\n",
        // The value and the farewell; the connection's own messages never
        // were queued.
        "level=WARN msg=\"mqtt messages not delivered\" count=2\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker(c.script);
    auto publisher = StartPublisher(kUrl, ServiceOptions("kitchen"), On(broker));
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->Publish("wl/papp", "00250"), std::nullopt);
    ASSERT_TRUE(publisher->log.WaitFor(c.waitFor)) << publisher->log.Text();
    EXPECT_EQ(publisher->mqtt->TakeDroppedTopics(), c.dropped);
    EXPECT_THAT(publisher->mqtt->TakeDroppedTopics(), IsEmpty());
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    for (const auto& line : c.lines) {
      EXPECT_EQ(publisher->log.Count(line), 1u) << line << publisher->log.Text();
    }
  }
}

TEST(PublisherQueue, PublishFromManyThreadsKeepsEachThreadsOrder) {
  ScriptedBroker broker(kServe);
  auto publisher = StartPublisher(kUrl, std::nullopt, On(broker));
  ASSERT_TRUE(publisher);
  constexpr int kThreads = 4, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_EQ(publisher->Publish("thread/" + std::to_string(t), std::to_string(i)),
                    std::nullopt);
        }
      });
    }
  }
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  std::map<std::string, int> next;
  for (const auto& event : broker.EventsOf(0)) {
    if (!event.starts_with("PUBLISH ")) continue;
    const auto space = event.rfind(' ');
    const std::string topic = event.substr(8, space - 8);
    EXPECT_EQ(event.substr(space + 1), std::to_string(next[topic]++)) << topic;
  }
  EXPECT_EQ(next.size(), std::size_t{kThreads});
  for (const auto& [topic, count] : next)
    EXPECT_EQ(count, kEach) << topic;
}

TEST(PublisherQueue, TopicsThatCannotBePublishedAreRefused) {
  ScriptedBroker broker(kServe);
  Options options{.OnConnect = {{"wl/+", "x"}, {"wl/availability", "online"}},
                  .OnDisconnect = {{"", "x"}, {"wl/availability", "offline"}}};
  auto publisher = StartPublisher(kUrl, options, On(broker));
  ASSERT_TRUE(publisher);
  struct Case {
    std::string topic;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid topic name \"\": empty"},
      {"wl/#", "invalid topic name \"wl/#\": holds the wildcard \"#\""},
      {std::string("wl/\0", 4), "invalid topic name"},
      {"wl/\xff", "invalid topic name"},
  };
  for (const auto& c : cases) {
    auto error = publisher->Publish(c.topic, "1");
    ASSERT_TRUE(error) << c.topic;
    EXPECT_THAT(error->Text(), HasSubstr(c.error));
  }
  ASSERT_TRUE(publisher->log.WaitFor(kEstablished));
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  EXPECT_THAT(
      publisher->log.Text(),
      HasSubstr(
          R"(level=ERROR msg="OnConnect error" topic=wl/+ error="invalid topic name \"wl/+\": holds the wildcard \"+\"")"));
  EXPECT_THAT(publisher->log.Text(),
              HasSubstr(R"(level=ERROR msg="OnDisconnect error" topic="" error=)"));
  // Nothing of them went out; the rest did.
  EXPECT_THAT(sent(broker.EventsOf(0)),
              ElementsAre("PUBLISH wl/availability online", "PUBLISH wl/availability offline",
                          "DISCONNECT 0"));
}

}  // namespace
}  // namespace wattlark::mqtt
