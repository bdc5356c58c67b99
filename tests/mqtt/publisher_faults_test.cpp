// What a real broker never does, played by a scripted one: refusals, silence,
// cut connections, tight limits, floods, broken packets; and what the client
// sends. The broker runs inside the client's io_context over an in-memory
// stream (ScriptedBroker), so these tests wait for events, not for a network.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <future>
#include <map>
#include <thread>

#include "mqtt/client/packet/encode.hpp"
#include "publisher_fixture.hpp"
#include "support/scripted_broker.hpp"

namespace wattlark::mqtt {
namespace {

// The publisher fixture's helpers.
using namespace testing;
using namespace std::chrono_literals;

namespace asio = boost::asio;
using client::Connack;
using client::Packet;
using client::Properties;
using client::ReasonCode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScriptedBroker;
using testing::ScriptedConnection;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// Any URL does: the broker's connector never looks at it.
constexpr std::string_view kUrl = "mqtt://broker.test:1883";

// `settings` with the connector of `broker`.
client::ClientSettings On(ScriptedBroker& broker,
                          client::ClientSettings settings = QuickSettings()) {
  settings.connector = broker.Connector();
  return settings;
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

TEST(PublisherWire, ConnectCarriesTheClientSettings) {
  struct Case {
    std::string userinfo;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"meter:s%40cret@", "meter", "s@cret"},
      {"meter@", "meter", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    std::promise<client::Connect> connect;
    ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (auto packet = co_await connection.Accept()) connect.set_value(*packet);
      co_await connection.Serve();
    });
    auto publisher = StartPublisher("mqtt://" + c.userinfo + "broker.test:1883", std::nullopt,
                                    On(broker, {.proxies = client::transport::ProxySettings{}}));
    ASSERT_TRUE(publisher);
    auto future = connect.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const client::Connect packet = future.get();
    EXPECT_TRUE(packet.cleanStart);
    EXPECT_EQ(packet.keepAlive, 20);
    EXPECT_EQ(packet.properties.sessionExpiryInterval, 60u);
    EXPECT_EQ(packet.clientId, "") << "no device id given: the broker assigns one";
    EXPECT_EQ(packet.will, std::nullopt);
    EXPECT_EQ(packet.userName, c.user);
    EXPECT_EQ(packet.password, c.password);

    // Without options, Disconnect only disconnects.
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(broker.EventsOf(0), ElementsAre("CONNECT", "DISCONNECT 0"));
    EXPECT_THAT(broker.EventsOf(1), IsEmpty());
    EXPECT_THAT(publisher->log.Text(), Not(HasSubstr("s@cret")));
  }
}

// The program's options: discovery and "online" on every connection, "offline"
// on Disconnect and as the will, and the device id `deviceId`.
Options ServiceOptions(const std::string& deviceId) {
  Options options = ProgramOptions("wl");
  options.will = RetainedMessage{"wl/availability", "offline"};
  options.deviceId = deviceId;
  return options;
}

TEST(PublisherWire, ConnectCarriesTheDevicesIdentifierAndTheWill) {
  std::promise<client::Connect> connect;
  ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (auto packet = co_await connection.Accept()) connect.set_value(*packet);
    co_await connection.Serve();
  });
  auto publisher = StartPublisher(kUrl, ServiceOptions("kitchen"), On(broker));
  ASSERT_TRUE(publisher);
  auto future = connect.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const client::Connect packet = future.get();
  EXPECT_TRUE(packet.cleanStart);
  EXPECT_EQ(packet.clientId, "wattlark3171d89ad00530f");
  EXPECT_EQ(packet.will, (client::Will{.qos = client::QoS::kAtLeastOnce,
                                       .retain = true,
                                       .topic = "wl/availability",
                                       .payload = "offline"}));
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  // The orderly end stays a DISCONNECT with reason 0, which tells the broker
  // to forget the will: the "offline" before it says the same.
  EXPECT_THAT(sent(broker.EventsOf(0)).back(), "DISCONNECT 0");
}

// A broker that cannot take the will (retain not supported, or QoS capped
// below 1) refuses the CONNECT: the next attempt goes at once without the
// will, and so does every one after it, with one WARN and no connection error.
TEST(PublisherWire, AWillTheBrokerRefusesIsLeftOutFromThenOn) {
  for (const auto refusal : {ReasonCode::kRetainNotSupported, ReasonCode::kQoSNotSupported}) {
    SCOPED_TRACE(client::ReasonValue(refusal));
    ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      auto connect = co_await connection.Read();
      if (!connect) co_return;
      const bool will = std::get<client::Connect>(*connect).will.has_value();
      connection.Record(will ? "WITH WILL" : "WITHOUT WILL");
      co_await connection.Send(
          client::Encode(Connack{.reason = will ? refusal : ReasonCode::kSuccess}).value());
      if (will) co_return;
      if (connection.Index() == 1) {
        // A reconnection must not bring the will back.
        co_await connection.Send(client::EncodeDisconnect(ReasonCode::kServerBusy));
        while (co_await connection.Read()) {
        }
        co_return;
      }
      co_await connection.Serve();
    });
    auto settings = On(broker);
    settings.retryDelay = 10s;  // a refusal followed by a pause would never connect in time
    auto publisher = StartPublisher(kUrl, ServiceOptions("kitchen"), settings);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->log.WaitFor(kEstablished, 2)) << publisher->log.Text();
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(broker.EventsOf(0), Contains("WITH WILL"));
    EXPECT_THAT(broker.EventsOf(1), Contains("WITHOUT WILL"));
    EXPECT_THAT(broker.EventsOf(2), Contains("WITHOUT WILL"));
    const std::string text = publisher->log.Text();
    EXPECT_EQ(
        publisher->log.Count("level=WARN msg=\"broker refuses the will, connecting without it\" "
                             "error=\"server denied connect (reason: " +
                             std::to_string(client::ReasonValue(refusal)) + ")"),
        1u)
        << text;
    EXPECT_EQ(publisher->log.Count(kConnectionError), 0u) << text;
  }
}

TEST(PublisherWire, DisconnectWaitsForTheAttemptUnderWay) {
  // The broker answers CONNECT late: Disconnect comes while the attempt is on.
  ScriptedBroker broker([](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.Read()) co_return;
    co_await connection.Pause(300ms);
    co_await connection.Send(client::Encode(Connack{}).value());
    co_await connection.Serve();
  });
  auto publisher = StartPublisher(kUrl, ProgramOptions("wl"), On(broker));
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->Publish("wl/base", "1"), std::nullopt);
  EXPECT_EQ(publisher->Publish("wl/papp", "2"), std::nullopt);
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  EXPECT_THAT(sent(broker.EventsOf(0)),
              ElementsAre("PUBLISH wl/base 1", "PUBLISH wl/papp 2",
                          "PUBLISH wl/config {\"name\":\"Linky\",\"state\":\"<&>\"}",
                          "PUBLISH wl/availability online", "PUBLISH wl/availability offline",
                          "DISCONNECT 0"));
}

TEST(PublisherFaults, RefusedOrSilentConnackIsAConnectionError) {
  Connack refusal{.reason = ReasonCode::kNotAuthorized};
  refusal.properties.reasonString = "not today";
  struct Case {
    std::string name;
    ScriptedBroker::Script script;
    std::string error;
  };
  const Case cases[] = {
      {"refused",
       [&](ScriptedConnection& c) -> asio::awaitable<void> { co_await c.Accept(refusal); },
       "server denied connect (reason: 135): failed to connect to server: not today"},
      {"silent",
       [](ScriptedConnection& c) -> asio::awaitable<void> {
         while (co_await c.Read()) {
         }
       },
       "failed to connect to mqtt://broker.test:1883: waiting for CONNACK: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker(c.script);
    auto settings = On(broker);
    settings.connectTimeout = 100ms;
    settings.retryDelay = 50ms;
    auto publisher = StartPublisher(kUrl, std::nullopt, settings);
    ASSERT_TRUE(publisher);
    const std::string& error = c.error;
    ASSERT_TRUE(publisher->log.WaitFor("error=\"" + error + "\"", 2)) << publisher->log.Text();
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_EQ(publisher->log.Count(kEstablished), 0u);
  }
}

TEST(PublisherFaults, ReceiveMaximumOneKeepsOneMessageInFlight) {
  Gate queued;
  ScriptedBroker broker([&queued](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.Read()) co_return;
    co_await queued.Passed();  // until every message waits in the queue
    Connack connack;
    connack.properties.receiveMaximum = 1;
    co_await connection.Send(client::Encode(connack).value());
    int inFlight = 0;
    while (auto packet = co_await connection.Read()) {
      if (std::holds_alternative<client::Publish>(*packet) && inFlight++ > 0) {
        connection.Record("TOO MANY IN FLIGHT");
      }
      if (std::holds_alternative<client::Pubrel>(*packet)) --inFlight;
      if (!co_await connection.Answer(*packet)) co_return;
    }
  });
  auto publisher = StartPublisher(kUrl, std::nullopt, On(broker));
  ASSERT_TRUE(publisher);
  std::vector<std::string> expected = {"CONNECT"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(publisher->Publish("wl/papp", std::to_string(i)), std::nullopt);
    expected.insert(expected.end(), {"PUBLISH wl/papp " + std::to_string(i), "PUBREL"});
  }
  queued.Open();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  expected.push_back("DISCONNECT 0");
  EXPECT_THAT(broker.EventsOf(0), ElementsAreArray(expected));
}

TEST(PublisherFaults, MessagesTheBrokerWillNotTakeAreDroppedAndLogged) {
  struct Case {
    std::string name;
    Connack connack;
    std::optional<ReasonCode> pubrec;  // the broker's answer, when it sees the message
    std::string reason;                // empty: the session's tables check its text
  };
  Connack qos1;
  qos1.properties.maximumQos = 1;
  const Case cases[] = {
      {"Maximum QoS 1", qos1, std::nullopt, ""},
      {"PUBREC with a failure", Connack{}, ReasonCode::kQuotaExceeded,
       "refused by the broker (reason: 151): over quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept(c.connack)) co_return;
      while (auto packet = co_await connection.Read()) {
        if (const auto* publish = std::get_if<client::Publish>(&*packet); publish && c.pubrec) {
          client::Pubrec pubrec{.packetId = publish->packetId, .reason = *c.pubrec};
          pubrec.properties.reasonString = "over quota";
          co_await connection.Send(client::Encode(pubrec).value());
        } else if (!co_await connection.Answer(*packet)) {
          co_return;
        }
      }
    });
    auto publisher = StartPublisher(kUrl, std::nullopt, On(broker));
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->Publish("wl/papp", "00250"), std::nullopt);
    ASSERT_TRUE(publisher->log.WaitFor("msg=\"mqtt message dropped\""));
    // Handed over once, for the forwarder to offer the value again.
    EXPECT_THAT(publisher->mqtt->TakeDroppedTopics(), ElementsAre("wl/papp"));
    EXPECT_THAT(publisher->mqtt->TakeDroppedTopics(), IsEmpty());
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(publisher->log.Text(),
                HasSubstr("level=ERROR msg=\"mqtt message dropped\" topic=wl/papp reason=" +
                          (c.reason.empty() ? "" : "\"" + c.reason + "\"")));
    // The connection stays up; only the message is gone.
    EXPECT_THAT(sent(broker.EventsOf(0)).back(), "DISCONNECT 0");
    EXPECT_THAT(broker.EventsOf(1), IsEmpty());
  }
}

TEST(PublisherFaults, DisconnectIsBoundedWhenTheBrokerStopsAnswering) {
  struct Case {
    std::string name;
    bool reads;  // false: not even the bytes, so our write stalls
    std::size_t payloadSize;
  };
  const Case cases[] = {
      {"never acknowledges", true, 10},
      {"reads nothing more", false, 16 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker([&c](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept()) co_return;
      if (!c.reads) {
        co_await connection.Pause(10s);
        co_return;
      }
      while (auto packet = co_await connection.Read()) {
        if (std::holds_alternative<client::Disconnect>(*packet)) co_return;
      }
    });
    auto settings = On(broker);
    settings.drainTimeout = 150ms;
    settings.closeTimeout = 150ms;
    auto publisher = StartPublisher(kUrl, std::nullopt, settings);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->log.WaitFor(kEstablished));
    EXPECT_EQ(publisher->Publish("wl/big", std::string(c.payloadSize, 'x')), std::nullopt);
    const auto start = Clock::now();
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    if (c.reads) {
      EXPECT_EQ(sent(broker.EventsOf(0)).back(), "DISCONNECT 0");
    }
    EXPECT_EQ(publisher->log.Count("level=WARN msg=\"mqtt messages not delivered\" count=1\n"), 1u)
        << publisher->log.Text();
  }
}

// With no connection at the stop, what was queued is lost: one line says how
// much, the farewell included; a stop that delivered everything says nothing.
TEST(PublisherFaults, MessagesLeftAtTheStopAreCountedInOneWarning) {
  ScriptedBroker absent([](ScriptedConnection&) -> asio::awaitable<void> { co_return; });
  ScriptedBroker present(kServe);
  struct Case {
    std::string name;
    ScriptedBroker& broker;
    std::size_t lines;
  };
  for (const Case& c : {Case{"no broker", absent, 1}, Case{"a broker", present, 0}}) {
    SCOPED_TRACE(c.name);
    auto publisher = StartPublisher(kUrl, ProgramOptions("wl"), On(c.broker));
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->Publish("wl/base", "1"), std::nullopt);
    EXPECT_EQ(publisher->Publish("wl/papp", "2"), std::nullopt);
    ASSERT_TRUE(publisher->log.WaitFor(c.lines > 0 ? kConnectionError : kEstablished));
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_EQ(publisher->log.Count("level=WARN msg=\"mqtt messages not delivered\" count=3\n"),
              c.lines)
        << publisher->log.Text();
    EXPECT_EQ(publisher->log.Count("not delivered"), c.lines);
  }
}

TEST(PublisherFaults, SilentBrokerIsLostWithinOneAndAHalfKeepAlives) {
  // Half-open: the broker takes packets but never answers PINGREQ.
  std::atomic<Clock::time_point> connected{};
  ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
    Connack connack;
    connack.properties.serverKeepAlive = 1;  // overrides our 20 s
    if (!co_await connection.Accept(connack)) co_return;
    if (connection.Index() > 0) {
      co_await connection.Serve();
      co_return;
    }
    connected = Clock::now();
    while (co_await connection.Read(10s)) {
    }
  });
  auto publisher = StartPublisher(kUrl, std::nullopt, On(broker));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(broker.WaitFor("0 CLOSED"));
  const auto lostAfter = Clock::now() - connected.load();
  EXPECT_GE(lostAfter, 1400ms);
  EXPECT_LT(lostAfter, 2500ms);
  EXPECT_THAT(broker.EventsOf(0), ElementsAre("CONNECT", "PINGREQ", "CLOSED"));
  // A new cycle at once.
  ASSERT_TRUE(broker.WaitFor("1 CONNECT", 1s));
  EXPECT_THAT(publisher->log.Text(),
              HasSubstr("level=DEBUG msg=\"connection lost\" "
                        "error=\"keep-alive timeout: no packet from the broker for 1.5s\""));
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
}

TEST(PublisherFaults, BrokerThatDropsEveryConnectionIsNotHammered) {
  ScriptedBroker broker([](ScriptedConnection& connection) -> asio::awaitable<void> {
    co_await connection.Accept();
  });
  auto settings = On(broker);
  settings.sendFailurePause = 50ms;
  auto publisher = StartPublisher(kUrl, ProgramOptions("wl"), settings);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(broker.WaitFor("0 CONNECT"));
  const auto first = Clock::now();
  ASSERT_TRUE(broker.WaitFor("3 CONNECT"));
  // Three pauses, less the moment this thread took to see the first CONNECT.
  EXPECT_GE(Clock::now() - first, 3 * 50ms - 30ms) << publisher->log.Text();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
}

// Every connection is a new broker session: an exchange cut short, even
// after PUBREC, can only be finished by sending the message again.
TEST(PublisherFaults, UnfinishedMessagesAreSentAgainOnTheNextConnection) {
  struct Case {
    std::string name;
    bool acknowledge;  // PUBREC before the cut; the broker releases it only on PUBREL
  };
  for (const auto& c : {Case{"cut after PUBLISH", false}, Case{"cut after PUBREC", true}}) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept()) co_return;
      if (connection.Index() > 0) {
        co_await connection.Serve();
        co_return;
      }
      auto publish = co_await connection.Read();
      if (publish && c.acknowledge) {
        co_await connection.Answer(*publish);
        co_await connection.Read();  // PUBREL, or the next PUBLISH
      }
    });
    auto publisher = StartPublisher(kUrl, std::nullopt, On(broker));
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->Publish("wl/base", "1"), std::nullopt);
    EXPECT_EQ(publisher->Publish("wl/base", "2"), std::nullopt);
    ASSERT_TRUE(broker.WaitFor("1 CONNECT"));
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(sent(broker.EventsOf(1)),
                ElementsAre("PUBLISH wl/base 1", "PUBLISH wl/base 2", "DISCONNECT 0"));
  }
}

// Connections that end before the broker took the connection's own messages
// must not leave copies of them piling up for the next one.
TEST(PublisherFaults, QuickReconnectionsDoNotPileUpConnectionMessages) {
  constexpr std::size_t kCuts = 2;
  ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.Accept()) co_return;
    if (connection.Index() >= kCuts) {
      co_await connection.Serve();
      co_return;
    }
    co_await connection.Read();  // the discovery document, never acknowledged
  });
  auto publisher = StartPublisher(kUrl, ProgramOptions("wl"), On(broker));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(broker.WaitFor(std::to_string(kCuts) + " PUBLISH wl/availability online"))
      << publisher->log.Text();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  EXPECT_THAT(sent(broker.EventsOf(kCuts)),
              ElementsAre("PUBLISH wl/config " + kConfig, "PUBLISH wl/availability online",
                          "PUBLISH wl/availability offline", "DISCONNECT 0"));
  EXPECT_THAT(publisher->log.Text(), Not(HasSubstr("mqtt message dropped")));
}

TEST(PublisherFaults, BrokenOrUnexpectedPacketsEndTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string clientSays;  // the client's last packet before it closes
  };
  const Case cases[] = {
      {"remaining length of five bytes", std::string("\x30\xff\xff\xff\xff\x01", 6),
       "DISCONNECT 129"},
      {"PUBACK too short", std::string("\x40\x01\x00", 3), "DISCONNECT 129"},
      {"reserved packet type", std::string("\x00\x00", 2), "DISCONNECT 129"},
      {"larger than we take", std::string("\x30\x80\x80\x13", 4), "DISCONNECT 149"},
      {"second CONNACK", std::string("\x20\x03\x00\x00\x00", 5), "DISCONNECT 130"},
      {"AUTH we never asked for", std::string("\xf0\x00", 2), "DISCONNECT 130"},
      {"PUBLISH with a topic alias", std::string("\x30\x07\x00\x01t\x03\x23\x00\x01", 9),
       "DISCONNECT 148"},
      {"server DISCONNECT", std::string("\xe0\x01\x8b", 3), "CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept()) co_return;
      if (connection.Index() > 0) {
        co_await connection.Serve();
        co_return;
      }
      co_await connection.Send(c.bytes);
      while (co_await connection.Read()) {
      }
    });
    auto settings = On(broker);
    settings.sendFailurePause = 10ms;  // the reconnection is all this case waits for
    auto publisher = StartPublisher(kUrl, std::nullopt, settings);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(broker.WaitFor("0 CLOSED"));
    ASSERT_TRUE(broker.WaitFor("1 CONNECT")) << "reconnects at once";
    const auto events = broker.EventsOf(0);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.end()[-2], c.clientSays);
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  }
}

// A broker that floods PUBLISH packets while it reads nothing: the answers
// owed to it cannot pile up, since the client stops reading once too many
// wait to be written; the broker's silence then ends the connection by the
// keep-alive, and the next connection delivers as usual.
TEST(PublisherFaults, AFloodWhileReadingNothingStopsTheReadingUntilTheKeepAliveEndsIt) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  std::atomic<std::size_t> flooded{0};
  ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (connection.Index() > 0) {
      co_await kServe(connection);
      co_return;
    }
    Connack connack;
    connack.properties.serverKeepAlive = 1;  // lost 1.5 s after the last packet read
    if (!co_await connection.Accept(connack)) co_return;
    // QoS 1 on topic "t", packet identifier 1: each one owes a PUBACK.
    const std::string publish("\x32\x06\x00\x01t\x00\x01\x00", 8);
    flooded = co_await connection.Flood(publish, kCap, 300ms);
    connection.Record("FLOODED");
    while (co_await connection.Read()) {
    }
  });
  auto publisher = StartPublisher(kUrl, std::nullopt, On(broker));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(broker.WaitFor("0 FLOODED", 20s)) << "the client never stopped reading";
  // What the client read before it stopped, plus a buffer each way: the
  // answers it keeps are bounded by Connection::kMaxUnwrittenAnswers.
  EXPECT_LT(flooded.load(), std::size_t{1} << 20);
  ASSERT_TRUE(broker.WaitFor("1 CONNECT"));
  EXPECT_THAT(publisher->log.Text(),
              HasSubstr("msg=\"connection lost\" error=\"keep-alive timeout"));
  EXPECT_EQ(publisher->Publish("wl/papp", "1"), std::nullopt);
  EXPECT_TRUE(broker.WaitFor("1 PUBLISH wl/papp 1"));
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
}

// Another client connected with our identifier (a cloned SD card): the
// broker ends our connection with DISCONNECT 0x8E. Taking the session back at
// once would start a tug of war between the two, so the next attempt waits
// the retry delay, and the log says who the other client claims to be.
TEST(PublisherFaults, ASessionTakenOverWaitsTheRetryDelayAndSaysWhy) {
  std::atomic<Clock::time_point> takenOver{}, reconnected{};
  ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (connection.Index() > 0) reconnected = Clock::now();
    if (!co_await connection.Accept()) co_return;
    if (connection.Index() > 0) {
      co_await connection.Serve();
      co_return;
    }
    co_await connection.Pause(200ms);  // past the pause for short-lived connections
    takenOver = Clock::now();
    co_await connection.Send(client::EncodeDisconnect(ReasonCode::kSessionTakenOver));
    while (co_await connection.Read()) {
    }
  });
  auto settings = On(broker);
  settings.retryDelay = 600ms;
  auto publisher = StartPublisher(kUrl, ServiceOptions("kitchen"), settings);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(broker.WaitFor("1 CONNECT")) << publisher->log.Text();
  EXPECT_GE(reconnected.load() - takenOver.load(), 600ms);
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  EXPECT_EQ(publisher->log.Count("level=WARN msg=\"another client uses this device id\" "
                                 "deviceid=kitchen clientid=wattlark3171d89ad00530f "
                                 "error=\"server disconnected (reason: 142)\""),
            1u)
      << publisher->log.Text();
}

// A broker that ends every connection soon after its CONNACK with a reason
// that says nothing about our messages (unspecified error, busy, moved...):
// nothing is dropped, however many connections it ends; it all goes out on
// the first connection it lets live.
TEST(PublisherFaults, DisconnectsThatSayNothingOfTheMessageNeverDropIt) {
  constexpr std::size_t kCut = 5;  // more than the refusals before a drop
  for (const auto reason : {ReasonCode::kUnspecifiedError, ReasonCode::kServerBusy,
                            ReasonCode::kAdministrativeAction, ReasonCode::kUseAnotherServer}) {
    SCOPED_TRACE(client::ReasonValue(reason));
    ScriptedBroker broker([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept()) co_return;
      if (connection.Index() >= kCut) {
        co_await connection.Serve();
        co_return;
      }
      co_await connection.Pause(50ms);  // what the client sends meanwhile goes unanswered
      co_await connection.Send(client::EncodeDisconnect(reason));
      while (co_await connection.Read()) {
      }
    });
    auto settings = On(broker);
    settings.sendFailurePause = 20ms;
    auto publisher = StartPublisher(kUrl, ProgramOptions("wl"), settings);
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->Publish("wl/base", "1"), std::nullopt);
    EXPECT_EQ(publisher->Publish("wl/papp", "2"), std::nullopt);
    ASSERT_TRUE(broker.WaitFor(std::to_string(kCut) + " PUBLISH wl/availability online"))
        << publisher->log.Text();
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(publisher->log.Text(), Not(HasSubstr("mqtt message dropped")));
    // The values were published while the first connection came up, so they
    // went before or after its connection messages; that order then holds.
    const auto events = sent(broker.EventsOf(kCut));
    ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
    EXPECT_THAT(
        std::vector(events.begin(), events.begin() + 4),
        UnorderedElementsAre("PUBLISH wl/base 1", "PUBLISH wl/papp 2",
                             "PUBLISH wl/config " + kConfig, "PUBLISH wl/availability online"));
    EXPECT_THAT(std::vector(events.begin() + 4, events.end()),
                ElementsAre("PUBLISH wl/availability offline", "DISCONNECT 0"));
  }
}

// Some brokers answer a topic they do not allow by ending the connection. The
// message then comes first on every connection; the client gives it up after
// three and delivers what stood behind it, in order.
TEST(PublisherFaults, AMessageTheBrokerRefusesByDisconnectingIsDroppedAfterThreeConnections) {
  ScriptedBroker broker([](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.Accept()) co_return;
    while (auto packet = co_await connection.Read()) {
      const auto* publish = std::get_if<client::Publish>(&*packet);
      if (publish && publish->topic == "wl/denied") {
        co_await connection.Send(client::EncodeDisconnect(ReasonCode::kNotAuthorized));
        while (co_await connection.Read()) {
        }
        co_return;
      }
      if (!co_await connection.Answer(*packet)) co_return;
    }
  });
  auto publisher = StartPublisher(kUrl, std::nullopt, On(broker));
  ASSERT_TRUE(publisher);
  for (const auto& [topic, payload] :
       {std::pair{"wl/base", "1"}, {"wl/denied", "x"}, {"wl/base", "2"}, {"wl/papp", "3"}}) {
    EXPECT_EQ(publisher->Publish(topic, payload), std::nullopt);
  }
  ASSERT_TRUE(broker.WaitFor("3 PUBLISH wl/papp 3")) << publisher->log.Text();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  // Whatever else a connection carried before the broker ended it (a QoS 2
  // exchange cut short goes again), the refused message was on each of three.
  for (std::size_t index : {0u, 1u, 2u}) {
    EXPECT_THAT(sent(broker.EventsOf(index)), Contains("PUBLISH wl/denied x")) << index;
  }
  std::vector<std::string> delivered;
  for (const auto& event : sent(broker.EventsOf(3))) {
    if (event != "PUBLISH wl/base 1") delivered.push_back(event);
  }
  EXPECT_THAT(delivered, ElementsAre("PUBLISH wl/base 2", "PUBLISH wl/papp 3", "DISCONNECT 0"));
  EXPECT_EQ(publisher->log.Count("msg=\"mqtt message dropped\" topic=wl/denied"), 1u)
      << publisher->log.Text();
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
