// What the client puts on the wire around a connection, in simulated time:
// the CONNECT, the will and what becomes of it, the messages of a stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cycle_fixture.hpp"
#include "mqtt/client/packet/encode.hpp"

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ScriptedConnection;

const Will kWill{
    .qos = QoS::kAtLeastOnce, .retain = true, .topic = "wl/availability", .payload = "offline"};

TEST(CycleWire, ConnectCarriesTheClientSettings) {
  struct Case {
    std::string userinfo;
    std::string clientId;
    std::optional<Will> will;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"", "", std::nullopt, std::nullopt, std::nullopt},
      {"meter:s%40cret@", "", std::nullopt, "meter", "s@cret"},
      {"meter@", "", std::nullopt, "meter", std::nullopt},
      {"", "wattlark3171d89ad00530f", kWill, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo + c.clientId);
    std::optional<Connect> connect;
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          connect = co_await connection.Accept();
          co_await connection.Serve();
        },
        {.settings = {.clientId = c.clientId, .will = c.will},
         .url = "mqtt://" + c.userinfo + "broker.test:1883"});
    cycle.Stop();
    ASSERT_TRUE(cycle.RunUntilStopped());
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->cleanStart);
    EXPECT_EQ(connect->keepAlive, 20);
    EXPECT_EQ(connect->properties.sessionExpiryInterval, 60u);
    EXPECT_EQ(connect->clientId, c.clientId) << "empty: the broker assigns one";
    EXPECT_EQ(connect->will, c.will);
    EXPECT_EQ(connect->userName, c.user);
    EXPECT_EQ(connect->password, c.password);
    // A stop with nothing to deliver only disconnects, with reason 0, which
    // tells the broker to forget the will.
    EXPECT_THAT(cycle.Said(), ElementsAre("0 connected", "0 stopped"));
    EXPECT_THAT(cycle.Broker().EventsOf(0), ElementsAre("CONNECT", "DISCONNECT 0"));
    EXPECT_THAT(cycle.Broker().EventsOf(1), ElementsAre());
  }
}

// "QoS 1 retained": how a CONNECT carries its will.
std::string describeWill(const Connect& connect) {
  if (!connect.will) return "no will";
  return "will QoS " + std::to_string(static_cast<int>(connect.will->qos)) +
         (connect.will->retain ? " retained" : " not retained");
}

// A broker capped below QoS 2, or without retained messages, says so in its
// CONNACK; one capped below the will's QoS, or without retained messages,
// refuses a CONNECT whose will asks for more (0x9B, 0x9A). The will then
// follows what it takes, at once and on every later connection, and goes
// only when the broker refuses even a QoS 0 will that is not retained.
TEST(CycleWire, TheWillFollowsWhatTheBrokerTakes) {
  struct Broker {
    std::string name;
    std::uint8_t maximumQos;
    bool retainAvailable;
    bool refusesEveryWill = false;
  };
  struct Case {
    Broker broker;
    std::vector<std::string> said;
    std::vector<std::string> wills;  // of the first connection's attempts, then of the next
  };
  const std::string qos = "server denied connect (reason: 155): failed to connect to server: ";
  const Case cases[] = {
      {{"QoS 2", 2, true}, {"0 connected"}, {"will QoS 1 retained", "will QoS 1 retained"}},
      {{"QoS 1", 1, true},
       {"0 limited: QoS 1, retained", "0 connected"},
       {"will QoS 1 retained", "will QoS 1 retained"}},
      {{"QoS 0", 0, true},
       {"0 limited: QoS 0, retained", "0 connected"},
       {"will QoS 1 retained", "will QoS 0 retained", "will QoS 0 retained"}},
      {{"no retained messages", 2, false},
       {"0 limited: QoS 2, not retained", "0 connected"},
       {"will QoS 1 retained", "will QoS 1 not retained", "will QoS 1 not retained"}},
      {{"QoS 0 without retained messages", 0, false},
       {"0 limited: QoS 0, retained", "0 limited: QoS 0, not retained", "0 connected"},
       {"will QoS 1 retained", "will QoS 0 retained", "will QoS 0 not retained",
        "will QoS 0 not retained"}},
      {{"no will at all", 2, true, true},
       {"0 limited: QoS 0, retained", "0 will refused: " + qos, "0 limited: QoS 2, retained",
        "0 connected"},
       {"will QoS 1 retained", "will QoS 0 retained", "no will", "no will"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker.name);
    std::vector<std::string> wills;
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          auto packet = co_await connection.Read();
          if (!packet) co_return;
          const Connect& connect = std::get<Connect>(*packet);
          wills.push_back(describeWill(connect));
          Connack connack;
          if (connect.will) {
            if (c.broker.refusesEveryWill ||
                static_cast<std::uint8_t>(connect.will->qos) > c.broker.maximumQos) {
              connack.reason = ReasonCode::kQoSNotSupported;
            } else if (connect.will->retain && !c.broker.retainAvailable) {
              connack.reason = ReasonCode::kRetainNotSupported;
            }
          }
          if (c.broker.maximumQos < 2) connack.properties.maximumQos = c.broker.maximumQos;
          if (!c.broker.retainAvailable) connack.properties.retainAvailable = 0;
          co_await connection.Send(Encode(connack).value());
          if (connack.reason != ReasonCode::kSuccess) co_return;
          if (connection.Record("UP"); wills.size() == c.wills.size() - 1) {
            // A reconnection keeps what was learnt.
            co_await connection.Send(EncodeDisconnect(ReasonCode::kServerBusy));
            while (co_await connection.Read(24h)) {
            }
            co_return;
          }
          co_await connection.Serve();
        },
        {.settings = {.will = kWill}});
    ASSERT_TRUE(cycle.RunUntilSaid("connected", 2));
    std::vector<std::string> said(c.said);
    said.push_back("0 lost: server disconnected (reason: 137)");
    said.push_back("1000 connected");
    EXPECT_THAT(cycle.Said(), ElementsAreArray(said));
    EXPECT_THAT(wills, ElementsAreArray(c.wills));
  }
}

// A client must not send above the broker's Maximum QoS: every message goes
// at what the broker takes (not retained where it keeps nothing), none is
// dropped, and a stop still ends with DISCONNECT 0 once all are delivered.
TEST(CycleWire, MessagesGoAtWhatTheBrokerTakes) {
  struct Case {
    std::string name;
    Properties limits;
    std::string said;  // empty: nothing to say
    std::string sent;  // how each message went
  };
  const Case cases[] = {
      {"QoS 2", {}, "", "QoS 2 retained"},
      {"Maximum QoS 1", {.maximumQos = 1}, "0 limited: QoS 1, retained", "QoS 1 retained"},
      {"Maximum QoS 0", {.maximumQos = 0}, "0 limited: QoS 0, retained", "QoS 0 retained"},
      {"no retained messages",
       {.retainAvailable = 0},
       "0 limited: QoS 2, not retained",
       "QoS 2 not retained"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          if (!co_await connection.Accept(Connack{.properties = c.limits})) co_return;
          while (auto packet = co_await connection.Read()) {
            if (const auto* publish = std::get_if<Publish>(&*packet)) {
              connection.Record("QoS " + std::to_string(static_cast<int>(publish->qos)) +
                                (publish->retain ? " retained" : " not retained"));
            }
            if (!co_await connection.Answer(*packet)) co_return;
          }
        },
        {.onConnect = {{"wl/config", "{}"}}});
    cycle.Publish("wl/papp", "1");
    cycle.Stop({"wl/availability"});
    ASSERT_TRUE(cycle.RunUntilStopped());
    std::vector<std::string> said;
    if (!c.said.empty()) said.push_back(c.said);
    said.insert(said.end(), {"0 connected", "0 stopped"});
    EXPECT_THAT(cycle.Said(), ElementsAreArray(said));
    EXPECT_THAT(Sent(cycle.Broker().EventsOf(0)),
                ElementsAre("PUBLISH wl/papp 1", "PUBLISH wl/config {}",
                            "PUBLISH wl/availability offline", "DISCONNECT 0"));
    for (const auto& event : cycle.Broker().EventsOf(0)) {
      if (event.starts_with("QoS ")) {
        EXPECT_EQ(event, c.sent);
      }
    }
  }
}

// An orderly stop says "offline" and then DISCONNECT 0, which tells the
// broker to drop the will. When the drain runs out of time before the broker
// has completed the "offline" exchange (a loaded broker, a slow path), the
// DISCONNECT carries 0x04 instead, so the broker publishes the will: the
// availability still ends "offline" after the process has gone.
TEST(CycleWire, TheWillStandsInForAFarewellTheBrokerDidNotComplete) {
  struct Case {
    std::string name;
    bool pubrec;   // for "offline"
    bool pubcomp;  // for "offline"
    std::string disconnect;
    std::string stopped;  // the stop came at 1 s
  };
  const Case cases[] = {
      {"completed", true, true, "DISCONNECT 0", "1000 stopped"},
      {"received, never released", true, false, "DISCONNECT 4", "6000 stopped"},
      {"never acknowledged", false, false, "DISCONNECT 4", "6000 stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          if (!co_await connection.Accept()) co_return;
          bool farewell = false;
          while (auto packet = co_await connection.Read(24h)) {
            if (const auto* publish = std::get_if<Publish>(&*packet)) {
              farewell = publish->payload == "offline";
            }
            const bool held =
                farewell && ((std::holds_alternative<Publish>(*packet) && !c.pubrec) ||
                             (std::holds_alternative<Pubrel>(*packet) && !c.pubcomp));
            if (held) continue;
            if (!co_await connection.Answer(*packet)) co_return;
          }
        },
        {.settings = {.will = kWill}, .onConnect = {{"wl/availability", "online"}}});
    cycle.Publish("wl/papp", "1");
    cycle.RunFor(1s);
    cycle.Stop({"wl/availability"});
    ASSERT_TRUE(cycle.RunUntilStopped());
    EXPECT_THAT(Sent(cycle.Broker().EventsOf(0)),
                ElementsAre("PUBLISH wl/papp 1", "PUBLISH wl/availability online",
                            "PUBLISH wl/availability offline", c.disconnect));
    EXPECT_EQ(cycle.Said().back(), c.stopped);
  }
}

// Every new connection gives the broker the whole picture, for a broker that
// lost its retained messages: after the connection's own messages, the
// latest message of each topic again, in the order the topics first came;
// not one whose topic has a newer message waiting (it would land after the
// newer one), nor one the broker refused.
TEST(CycleWire, EveryConnectionGivesTheBrokerTheWholePicture) {
  Cycle cycle(
      [](ScriptedConnection& connection) -> asio::awaitable<void> {
        // Back after a second: what is published meanwhile waits.
        if (connection.Index() > 0) co_await connection.Pause(1s);
        if (!co_await connection.Accept()) co_return;
        while (auto packet = co_await connection.Read(2s)) {
          const auto* publish = std::get_if<Publish>(&*packet);
          if (publish && publish->topic == "wl/denied") {
            Pubrec refusal{.packetId = publish->packetId, .reason = ReasonCode::kNotAuthorized};
            co_await connection.Send(Encode(refusal).value());
            continue;
          }
          if (!co_await connection.Answer(*packet)) co_return;
        }
        // Quiet for 2 s: the broker restarts, and forgets.
      },
      {.onConnect = {{"wl/config", "{}"}, {"wl/availability", "online"}}});
  for (const auto& [topic, payload] : {std::pair{"wl/base", "1"},
                                       {"wl/papp", "2"},
                                       {"wl/base", "3"},
                                       {"wl/denied", "x"},
                                       {"wl/iinst", "4"}}) {
    cycle.Publish(topic, payload);
  }
  ASSERT_TRUE(cycle.RunUntilSaid("lost"));
  cycle.Publish("wl/papp", "5");  // waiting when the next connection comes
  ASSERT_TRUE(cycle.RunUntilSaid("connected", 2));
  cycle.Stop();
  ASSERT_TRUE(cycle.RunUntilStopped());
  EXPECT_THAT(
      Sent(cycle.Broker().EventsOf(1)),
      ElementsAre("PUBLISH wl/papp 5", "PUBLISH wl/config {}", "PUBLISH wl/availability online",
                  "PUBLISH wl/base 3", "PUBLISH wl/iinst 4", "DISCONNECT 0"));
}

// A stop while the broker takes 4 s to answer the CONNECT: the attempt is
// waited for, then the connection's own messages go, behind what was
// queued, and the farewell behind them.
TEST(CycleWire, DisconnectWaitsForTheAttemptUnderWay) {
  Cycle cycle(
      [](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.Read()) co_return;
        co_await connection.Pause(4s);
        co_await connection.Send(Encode(Connack{}).value());
        co_await connection.Serve();
      },
      {.onConnect = {{"wl/config", "{}"}, {"wl/availability", "online"}}});
  cycle.Publish("wl/base", "1");
  cycle.Publish("wl/papp", "2");
  cycle.RunFor(1s);
  cycle.Stop({"wl/availability"});
  ASSERT_TRUE(cycle.RunUntilStopped());
  EXPECT_THAT(cycle.Said(), ElementsAre("4000 connected", "4000 stopped"));
  EXPECT_THAT(Sent(cycle.Broker().EventsOf(0)),
              ElementsAre("PUBLISH wl/base 1", "PUBLISH wl/papp 2", "PUBLISH wl/config {}",
                          "PUBLISH wl/availability online", "PUBLISH wl/availability offline",
                          "DISCONNECT 0"));
}

}  // namespace
}  // namespace wattlark::mqtt::client
