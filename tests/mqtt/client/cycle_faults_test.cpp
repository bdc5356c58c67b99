// What a real broker never does, played by a scripted one in simulated time:
// refusals, silence, cut connections, tight limits, floods, broken packets.
// Each plays out with the product's settings, at exact instants.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cycle_fixture.hpp"
#include "mqtt/client/packet/encode.hpp"

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedBroker;
using testing::ScriptedConnection;

// The program's messages on every connection.
const std::vector<std::pair<std::string, std::string>> kOnConnect = {{"wl/config", "{}"},
                                                                     {"wl/availability", "online"}};

TEST(CycleFaults, RefusedOrSilentConnackIsAConnectionError) {
  Connack refusal{.reason = ReasonCode::kNotAuthorized};
  refusal.properties.reasonString = "not today";
  struct Case {
    std::string name;
    ScriptedBroker::Script script;
    std::vector<std::string> said;  // the first two attempts
  };
  const std::string silence =
      "failed: failed to connect to mqtt://broker.test: waiting for CONNACK: i/o timeout";
  const std::string refused =
      "failed: server denied connect (reason: 135): failed to connect to server: not today";
  const Case cases[] = {
      // The retry delay after each.
      {"refused",
       [&](ScriptedConnection& c) -> asio::awaitable<void> { co_await c.Accept(refusal); },
       {"0 " + refused, "10000 " + refused}},
      // The connect timeout, then the retry delay.
      {"silent",
       [](ScriptedConnection& c) -> asio::awaitable<void> {
         while (co_await c.Read(24h)) {
         }
       },
       {"10000 " + silence, "30000 " + silence}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle(c.script);
    ASSERT_TRUE(cycle.RunUntilSaid("failed", 2));
    EXPECT_THAT(cycle.Said(), ElementsAreArray(c.said));
  }
}

TEST(CycleFaults, ReceiveMaximumOneKeepsOneMessageInFlight) {
  Cycle cycle([](ScriptedConnection& connection) -> asio::awaitable<void> {
    Connack connack;
    connack.properties.receiveMaximum = 1;
    if (!co_await connection.Accept(connack)) co_return;
    int inFlight = 0;
    while (auto packet = co_await connection.Read()) {
      if (std::holds_alternative<Publish>(*packet) && inFlight++ > 0) {
        connection.Record("TOO MANY IN FLIGHT");
      }
      if (std::holds_alternative<Pubrel>(*packet)) --inFlight;
      if (!co_await connection.Answer(*packet)) co_return;
    }
  });
  // All of them wait in the queue when the connection comes up.
  std::vector<std::string> expected = {"CONNECT"};
  for (int i = 0; i < 5; ++i) {
    cycle.Publish("wl/papp", std::to_string(i));
    expected.insert(expected.end(), {"PUBLISH wl/papp " + std::to_string(i), "PUBREL"});
  }
  cycle.Stop();
  ASSERT_TRUE(cycle.RunUntilStopped());
  expected.push_back("DISCONNECT 0");
  EXPECT_THAT(cycle.Broker().EventsOf(0), ElementsAreArray(expected));
  EXPECT_THAT(cycle.Said(), ElementsAre("0 connected", "0 stopped"));
}

TEST(CycleFaults, MessagesTheBrokerWillNotTakeAreDropped) {
  struct Case {
    std::string name;
    Connack connack;
    std::optional<ReasonCode> pubrec;  // the broker's answer, when it sees the message
    std::string dropped;
  };
  Connack small;
  small.properties.maximumPacketSize = 16;
  const Case cases[] = {
      {"larger than the broker's maximum", small, std::nullopt,
       "0 dropped wl/papp: the packet is 19 bytes, more than the broker's maximum of 16"},
      {"PUBREC with a failure", Connack{}, ReasonCode::kQuotaExceeded,
       "0 dropped wl/papp: refused by the broker (reason: 151): over quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept(c.connack)) co_return;
      while (auto packet = co_await connection.Read()) {
        if (const auto* publish = std::get_if<Publish>(&*packet); publish && c.pubrec) {
          Pubrec pubrec{.packetId = publish->packetId, .reason = *c.pubrec};
          pubrec.properties.reasonString = "over quota";
          co_await connection.Send(Encode(pubrec).value());
        } else if (!co_await connection.Answer(*packet)) {
          co_return;
        }
      }
    });
    cycle.Publish("wl/papp", "00250");
    ASSERT_TRUE(cycle.RunUntilSaid("dropped"));
    cycle.Stop();
    ASSERT_TRUE(cycle.RunUntilStopped());
    // The connection stays up; only the message is gone.
    EXPECT_THAT(cycle.Said(), ElementsAre("0 connected", c.dropped, "0 stopped"));
    EXPECT_EQ(Sent(cycle.Broker().EventsOf(0)).back(), "DISCONNECT 0");
    EXPECT_THAT(cycle.Broker().EventsOf(1), ElementsAre());
  }
}

// A stop at 1 s on a broker that has stopped answering: the drain's 5 s,
// then DISCONNECT (with the will: nothing was acknowledged), and the close's
// 2 s when even that cannot go.
TEST(CycleFaults, DisconnectIsBoundedWhenTheBrokerStopsAnswering) {
  struct Case {
    std::string name;
    bool reads;  // false: not even the bytes, so our write stalls
    std::size_t payloadSize;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"never acknowledges", true, 10, {"0 connected", "6000 not delivered 1", "6000 stopped"}},
      {"reads nothing more",
       false,
       16 * 1024 * 1024,
       {"0 connected", "8000 not delivered 1", "8000 stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle([&c](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept()) co_return;
      if (!c.reads) {
        co_await connection.Pause(1h);
        co_return;
      }
      while (auto packet = co_await connection.Read(24h)) {
        if (std::holds_alternative<Disconnect>(*packet)) co_return;
      }
    });
    cycle.Publish("wl/big", std::string(c.payloadSize, 'x'));
    cycle.RunFor(1s);
    cycle.Stop();
    ASSERT_TRUE(cycle.RunUntilStopped());
    EXPECT_THAT(cycle.Said(), ElementsAreArray(c.said));
    if (c.reads) {
      EXPECT_THAT(cycle.Broker().EventsOf(0),
                  ElementsAre("CONNECT", "PUBLISH wl/big xxxxxxxxxx", "DISCONNECT 4"));
    }
  }
}

// With no connection at the stop, what was queued is lost: one count of it,
// the farewell included; a stop that delivered everything says nothing.
TEST(CycleFaults, MessagesLeftAtTheStopAreCountedOnce) {
  struct Case {
    std::string name;
    ScriptedBroker::Script script;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"no broker",
       [](ScriptedConnection&) -> asio::awaitable<void> { co_return; },
       {"0 failed: failed to connect to mqtt://broker.test: sending CONNECT: write: broken pipe",
        "0 not delivered 3", "0 stopped"}},
      {"a broker", kServe, {"0 connected", "0 stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle(c.script, {.onConnect = kOnConnect});
    cycle.Publish("wl/base", "1");
    cycle.Publish("wl/papp", "2");
    cycle.RunFor(0ms);
    cycle.Stop({"wl/availability"});
    ASSERT_TRUE(cycle.RunUntilStopped());
    EXPECT_THAT(cycle.Said(), ElementsAreArray(c.said));
  }
}

TEST(CycleFaults, SilentBrokerIsLostWithinOneAndAHalfKeepAlives) {
  // Half-open: the broker takes packets but never answers PINGREQ.
  Cycle cycle([](ScriptedConnection& connection) -> asio::awaitable<void> {
    Connack connack;
    connack.properties.serverKeepAlive = 1;  // overrides our 20 s
    if (!co_await connection.Accept(connack)) co_return;
    if (connection.Index() > 0) co_return co_await connection.Serve();
    while (co_await connection.Read(24h)) {
    }
  });
  ASSERT_TRUE(cycle.RunUntilSaid("connected", 2));
  // A new cycle at once.
  EXPECT_THAT(cycle.Said(),
              ElementsAre("0 connected",
                          "1500 lost: keep-alive timeout: no packet from the broker for 1.5s",
                          "1500 connected"));
  EXPECT_THAT(cycle.Broker().EventsOf(0), ElementsAre("CONNECT", "PINGREQ", "CLOSED"));
}

TEST(CycleFaults, BrokerThatDropsEveryConnectionIsNotHammered) {
  Cycle cycle(
      [](ScriptedConnection& connection) -> asio::awaitable<void> { co_await connection.Accept(); },
      {.onConnect = kOnConnect});
  ASSERT_TRUE(cycle.RunUntilSaid("connected", 4));
  // The send-failure pause after the first. A second bare close as soon as
  // the connection is up is what mosquitto 2.0 does when another client
  // takes our session over, which this broker cannot be told apart from:
  // the takeover's back-off from then on.
  EXPECT_THAT(cycle.Said(), ElementsAre("0 connected", "0 lost: EOF", "1000 connected",
                                        "1000 lost: EOF", "1000 taken over: EOF", "11000 connected",
                                        "11000 lost: EOF", "31000 connected", "31000 lost: EOF"));
}

// Every connection is a new broker session: an exchange cut short, even
// after PUBREC, can only be finished by sending the message again.
TEST(CycleFaults, UnfinishedMessagesAreSentAgainOnTheNextConnection) {
  struct Case {
    std::string name;
    bool acknowledge;  // PUBREC before the cut; the broker releases it only on PUBREL
  };
  for (const auto& c : {Case{"cut after PUBLISH", false}, Case{"cut after PUBREC", true}}) {
    SCOPED_TRACE(c.name);
    Cycle cycle([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept()) co_return;
      if (connection.Index() > 0) co_return co_await connection.Serve();
      auto publish = co_await connection.Read();
      if (publish && c.acknowledge) {
        co_await connection.Answer(*publish);
        co_await connection.Read();  // PUBREL, or the next PUBLISH
      }
    });
    cycle.Publish("wl/base", "1");
    cycle.Publish("wl/base", "2");
    ASSERT_TRUE(cycle.RunUntilSaid("connected", 2));
    cycle.Stop();
    ASSERT_TRUE(cycle.RunUntilStopped());
    EXPECT_THAT(cycle.Said(),
                ElementsAre("0 connected", "0 lost: EOF", "1000 connected", "1000 stopped"));
    EXPECT_THAT(Sent(cycle.Broker().EventsOf(1)),
                ElementsAre("PUBLISH wl/base 1", "PUBLISH wl/base 2", "DISCONNECT 0"));
  }
}

// Connections that end before the broker took the connection's own messages
// must not leave copies of them piling up for the next one.
TEST(CycleFaults, QuickReconnectionsDoNotPileUpConnectionMessages) {
  constexpr std::size_t kCuts = 2;
  Cycle cycle(
      [&](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.Accept()) co_return;
        if (connection.Index() >= kCuts) co_return co_await connection.Serve();
        co_await connection.Read();  // the discovery document, never acknowledged
      },
      {.onConnect = kOnConnect});
  ASSERT_TRUE(cycle.RunUntilSaid("connected", kCuts + 1));
  cycle.Stop({"wl/availability"});
  ASSERT_TRUE(cycle.RunUntilStopped());
  EXPECT_THAT(cycle.Said(), ElementsAre("0 connected", "0 lost: EOF", "1000 connected",
                                        "1000 lost: EOF", "2000 connected", "2000 stopped"));
  EXPECT_THAT(Sent(cycle.Broker().EventsOf(kCuts)),
              ElementsAre("PUBLISH wl/config {}", "PUBLISH wl/availability online",
                          "PUBLISH wl/availability offline", "DISCONNECT 0"));
}

TEST(CycleFaults, BrokenOrUnexpectedPacketsEndTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string clientSays;  // the client's last packet before it closes
    std::string lost;        // what the callback says
  };
  const Case cases[] = {
      {"remaining length of five bytes", std::string("\x30\xff\xff\xff\xff\x01", 6),
       "DISCONNECT 129", "malformed PUBLISH packet: invalid remaining length"},
      {"PUBACK too short", std::string("\x40\x01\x00", 3), "DISCONNECT 129",
       "malformed PUBACK packet: truncated packet identifier"},
      {"reserved packet type", std::string("\x00\x00", 2), "DISCONNECT 129",
       "malformed packet: reserved packet type 0"},
      {"larger than we take", std::string("\x30\x80\x80\x13", 4), "DISCONNECT 149",
       "PUBLISH packet too large: 311300 bytes, more than the 262144 we accept"},
      {"second CONNACK", std::string("\x20\x03\x00\x00\x00", 5), "DISCONNECT 130",
       "protocol error: unexpected CONNACK from the broker"},
      {"AUTH we never asked for", std::string("\xf0\x00", 2), "DISCONNECT 130",
       "protocol error: unexpected AUTH from the broker"},
      {"PUBLISH with a topic alias", std::string("\x30\x07\x00\x01t\x03\x23\x00\x01", 9),
       "DISCONNECT 148", "PUBLISH from the broker with a Topic Alias"},
      {"server DISCONNECT", std::string("\xe0\x01\x8b", 3), "CONNECT",
       "server disconnected (reason: 139)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (!co_await connection.Accept()) co_return;
      if (connection.Index() > 0) co_return co_await connection.Serve();
      co_await connection.Send(c.bytes);
      while (co_await connection.Read(24h)) {
      }
    });
    ASSERT_TRUE(cycle.RunUntilSaid("connected", 2));
    // Lost at once; a new cycle after the pause for short-lived connections.
    EXPECT_THAT(cycle.Said(), ElementsAre("0 connected", "0 lost: " + c.lost, "1000 connected"));
    const auto events = cycle.Broker().EventsOf(0);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.end()[-2], c.clientSays);
    EXPECT_EQ(events.back(), "CLOSED");
  }
}

// A broker that floods PUBLISH packets while it reads nothing: the answers
// owed to it cannot pile up, since the client stops reading once too many
// wait to be written; the broker's silence then ends the connection by the
// keep-alive, and the next connection delivers as usual.
TEST(CycleFaults, AFloodWhileReadingNothingStopsTheReadingUntilTheKeepAliveEndsIt) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  std::size_t flooded = 0;
  Cycle cycle([&](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (connection.Index() > 0) co_return co_await kServe(connection);
    Connack connack;
    connack.properties.serverKeepAlive = 1;  // lost 1.5 s after the last packet read
    if (!co_await connection.Accept(connack)) co_return;
    // QoS 1 on topic "t", packet identifier 1: each one owes a PUBACK.
    const std::string publish("\x32\x06\x00\x01t\x00\x01\x00", 8);
    flooded = co_await connection.Flood(publish, kCap, 300ms);
    connection.Record("FLOODED");
    while (co_await connection.Read(24h)) {
    }
  });
  ASSERT_TRUE(cycle.RunUntilSaid("connected", 2));
  EXPECT_THAT(cycle.Broker().EventsOf(0), Contains("FLOODED"))
      << "the client never stopped reading";
  // What the client read before it stopped, plus a buffer each way: the
  // answers it keeps are bounded by Connection::kMaxUnwrittenAnswers.
  EXPECT_LT(flooded, std::size_t{1} << 20);
  // Once the flood stalls (300 ms), the broker reads the answers; the client
  // then reads what was left of the flood, the last packet it gets.
  EXPECT_THAT(cycle.Said(),
              ElementsAre("0 connected",
                          "1800 lost: keep-alive timeout: no packet from the broker for 1.5s",
                          "1800 connected"));
  cycle.Publish("wl/papp", "1");
  EXPECT_TRUE(cycle.RunUntilBrokerSaw("1 PUBLISH wl/papp 1"));
}

// Another client connected with our identifier (a cloned SD card): the
// broker ends our connection with DISCONNECT 0x8E (MQTT 5), or closes it
// without a word as the other client connects (mosquitto 2.0), whatever we
// had in flight. Taking the session back at once would start a tug of war:
// the cycle says so once and backs off, 10 s, then 20, then 40... even after
// a connection too short-lived for the pause of those; and the close is
// never taken for a refusal of the message in flight.
TEST(CycleFaults, ATakeoverIsSaidOnceAndBacksOffWithoutBlamingAMessage) {
  struct Case {
    std::string name;
    bool disconnect;  // DISCONNECT 0x8E, or a bare close
    std::vector<std::string> said;
  };
  const std::string taken = "server disconnected (reason: 142)";
  const Case cases[] = {
      {"DISCONNECT 0x8E",
       true,
       {"0 connected", "300 lost: " + taken, "300 taken over: " + taken, "10300 connected",
        "10600 lost: " + taken, "30600 connected", "30900 lost: " + taken, "70900 connected"}},
      // The first could be anything: a second in a row is the sign.
      {"a bare close soon after the CONNACK",
       false,
       {"0 connected", "300 lost: EOF", "1300 connected", "1600 lost: EOF", "1600 taken over: EOF",
        "11600 connected", "11900 lost: EOF", "31900 connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          if (!co_await connection.Accept()) co_return;
          // Everything answered, then the other client connects 300 ms later.
          while (auto packet = co_await connection.Read(300ms)) {
            if (!co_await connection.Answer(*packet)) co_return;
          }
          if (c.disconnect)
            co_await connection.Send(EncodeDisconnect(ReasonCode::kSessionTakenOver));
        },
        {.onConnect = kOnConnect});
    cycle.Publish("wl/papp", "1");
    ASSERT_TRUE(cycle.RunUntilSaid("connected", 4));
    EXPECT_THAT(cycle.Said(), ElementsAreArray(c.said));
  }
}

// The other client's connection may come while our messages are in flight:
// a bare close then blames none of them (only a message out alone is
// judged), and nothing is dropped however long the tug of war lasts.
TEST(CycleFaults, ABareCloseWithMessagesInFlightBlamesNone) {
  Cycle cycle(
      [&](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.Accept()) co_return;
        // Answers two packets; the other client connects as the third arrives.
        for (int answered = 0; answered < 2; ++answered) {
          auto packet = co_await connection.Read();
          if (!packet || !co_await connection.Answer(*packet)) co_return;
        }
        co_await connection.Read();
      },
      {.onConnect = kOnConnect});
  cycle.Publish("wl/papp", "1");
  ASSERT_TRUE(cycle.RunUntilSaid("connected", 8));
  for (const auto& line : cycle.Said()) {
    EXPECT_THAT(line, Not(HasSubstr("dropped"))) << line;
  }
}

// Connections that keep being lost are worth a line, once a burst: more than
// 3 within 5 minutes, whatever ended them, with the last one's cause.
TEST(CycleFaults, ConnectionsThatKeepBeingLostAreSaidOnceABurst) {
  Cycle cycle([](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.Accept()) co_return;
    co_await connection.Pause(15s);
    co_await connection.Send(EncodeDisconnect(ReasonCode::kServerBusy));
    while (co_await connection.Read(24h)) {
    }
  });
  ASSERT_TRUE(cycle.RunUntilSaid("connected", 7));
  std::vector<std::string> churn;
  for (const auto& line : cycle.Said()) {
    if (line.find("churning") != std::string::npos) churn.push_back(line);
  }
  // The fourth loss, at 60 s; the next ones are of the same burst.
  EXPECT_THAT(churn, ElementsAre("60000 churning 4: server disconnected (reason: 137)"));
}

// A connection's own message that the broker refuses (in its acknowledgement,
// or by ending connection after connection on it) is not queued again on the
// next connections: one ERROR for the verdict, and no reconnection loop. The
// broker here also ends each connection that idles for 2 s (server busy), so
// that there are next connections to look at.
TEST(CycleFaults, AConnectionMessageTheBrokerRefusedIsNotQueuedAgain) {
  struct Case {
    std::string name;
    bool byClosing;         // or by a PUBREC that refuses it
    std::size_t verdictOn;  // the connection on which it is dropped
  };
  const Case cases[] = {
      {"refused in the acknowledgement", false, 0},
      // Once in flight with the others, then three times alone.
      {"refused by closing", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          if (!co_await connection.Accept()) co_return;
          while (auto packet = co_await connection.Read(2s)) {
            const auto* publish = std::get_if<Publish>(&*packet);
            if (publish && publish->topic == "wl/config") {
              if (c.byClosing) co_return;
              Pubrec refusal{.packetId = publish->packetId, .reason = ReasonCode::kNotAuthorized};
              co_await connection.Send(Encode(refusal).value());
              continue;
            }
            if (!co_await connection.Answer(*packet)) co_return;
          }
          co_await connection.Send(EncodeDisconnect(ReasonCode::kServerBusy));
          while (co_await connection.Read(24h)) {
          }
        },
        {.onConnect = kOnConnect});
    ASSERT_TRUE(cycle.RunUntilSaid("connected", c.verdictOn + 4));
    const auto dropped = std::ranges::count_if(cycle.Said(), [](const std::string& line) {
      return line.find("dropped wl/config") != std::string::npos;
    });
    EXPECT_EQ(dropped, 1) << ::testing::PrintToString(cycle.Said());
    for (std::size_t index = c.verdictOn + 1; index < c.verdictOn + 4; ++index) {
      EXPECT_THAT(Sent(cycle.Broker().EventsOf(index)),
                  ElementsAre("PUBLISH wl/availability online"))
          << index;
    }
  }
}

// A broker that ends every connection soon after its CONNACK with a reason
// that says nothing about our messages (unspecified error, busy, moved...):
// nothing is dropped, however many connections it ends; it all goes out on
// the first connection it lets live.
TEST(CycleFaults, DisconnectsThatSayNothingOfTheMessageNeverDropIt) {
  constexpr std::size_t kCut = 5;  // more than the refusals before a drop
  for (const auto reason : {ReasonCode::kUnspecifiedError, ReasonCode::kServerBusy,
                            ReasonCode::kAdministrativeAction, ReasonCode::kUseAnotherServer}) {
    const std::string code = std::to_string(ReasonValue(reason));
    SCOPED_TRACE(code);
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          if (!co_await connection.Accept()) co_return;
          if (connection.Index() >= kCut) co_return co_await connection.Serve();
          co_await connection.Pause(50ms);  // what the client sends meanwhile goes unanswered
          co_await connection.Send(EncodeDisconnect(reason));
          while (co_await connection.Read(24h)) {
          }
        },
        {.onConnect = kOnConnect});
    cycle.Publish("wl/base", "1");
    cycle.Publish("wl/papp", "2");
    ASSERT_TRUE(cycle.RunUntilSaid("connected", kCut + 1));
    cycle.Stop({"wl/availability"});
    ASSERT_TRUE(cycle.RunUntilStopped());
    // Lost 50 ms after each CONNACK, each a short-lived connection; the
    // fourth loss in a row is worth a line.
    std::vector<std::string> said;
    for (std::size_t i = 0; i < kCut; ++i) {
      const std::size_t up = i * 1050;
      const std::string lost = "server disconnected (reason: " + code + ")";
      said.push_back(std::to_string(up) + " connected");
      said.push_back(std::to_string(up + 50) + " lost: " + lost);
      if (i == 3) said.push_back(std::to_string(up + 50) + " churning 4: " + lost);
    }
    said.push_back(std::to_string(kCut * 1050) + " connected");
    said.push_back(std::to_string(kCut * 1050) + " stopped");
    EXPECT_THAT(cycle.Said(), ElementsAreArray(said));
    EXPECT_THAT(Sent(cycle.Broker().EventsOf(kCut)),
                ElementsAre("PUBLISH wl/base 1", "PUBLISH wl/papp 2", "PUBLISH wl/config {}",
                            "PUBLISH wl/availability online", "PUBLISH wl/availability offline",
                            "DISCONNECT 0"));
  }
}

// Some brokers answer a topic they do not allow by ending the connection. The
// message then comes first on every connection; the client gives it up after
// three and delivers what stood behind it, in order.
TEST(CycleFaults, AMessageTheBrokerRefusesByDisconnectingIsDroppedAfterThreeConnections) {
  Cycle cycle([](ScriptedConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.Accept()) co_return;
    while (auto packet = co_await connection.Read()) {
      const auto* publish = std::get_if<Publish>(&*packet);
      if (publish && publish->topic == "wl/denied") {
        co_await connection.Send(EncodeDisconnect(ReasonCode::kNotAuthorized));
        while (co_await connection.Read(24h)) {
        }
        co_return;
      }
      if (!co_await connection.Answer(*packet)) co_return;
    }
  });
  for (const auto& [topic, payload] :
       {std::pair{"wl/base", "1"}, {"wl/denied", "x"}, {"wl/base", "2"}, {"wl/papp", "3"}}) {
    cycle.Publish(topic, payload);
  }
  ASSERT_TRUE(cycle.RunUntilBrokerSaw("3 PUBLISH wl/papp 3"));
  cycle.Stop();
  ASSERT_TRUE(cycle.RunUntilStopped());
  // Each connection lives for an instant: the send-failure pause between them.
  const std::string refused = "lost: server disconnected (reason: 135)";
  EXPECT_THAT(cycle.Said(),
              ElementsAre("0 connected", "0 " + refused, "1000 connected", "1000 " + refused,
                          "2000 connected",
                          "2000 dropped wl/denied: refused by the broker: it ended 3 connections "
                          "in a row rather than acknowledge the message; the last one: server "
                          "disconnected (reason: 135)",
                          "2000 " + refused, "3000 connected", "3000 stopped"));
  for (std::size_t index : {0u, 1u, 2u}) {
    EXPECT_THAT(Sent(cycle.Broker().EventsOf(index)), Contains("PUBLISH wl/denied x")) << index;
  }
  EXPECT_THAT(Sent(cycle.Broker().EventsOf(3)),
              ElementsAre("PUBLISH wl/base 2", "PUBLISH wl/papp 3", "DISCONNECT 0"));
}

}  // namespace
}  // namespace wattlark::mqtt::client
