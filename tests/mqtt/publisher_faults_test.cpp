// What a real broker never does, played by a scripted one: refusals, silence,
// cut connections, tight limits, broken packets; and what the client sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_broker.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "publisher_fixture.hpp"

namespace wattlark::mqtt {
namespace {

using client::Connack;
using client::FakeBroker;
using client::FakeConnection;
using client::Packet;
using client::Properties;
using client::ReasonCode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Accepts every connection and answers like a broker.
void serve(FakeConnection& connection) {
  if (connection.Accept()) connection.Serve();
}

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
    FakeBroker broker([&](FakeConnection& connection) {
      if (auto packet = connection.Accept()) connect.set_value(*packet);
      connection.Serve();
    });
    auto publisher =
        StartPublisher("mqtt://" + c.userinfo + "127.0.0.1:" + std::to_string(broker.Port()),
                       std::nullopt, {.proxies = transport::ProxySettings{}});
    ASSERT_TRUE(publisher);
    auto future = connect.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const client::Connect packet = future.get();
    EXPECT_FALSE(packet.clean_start);
    EXPECT_EQ(packet.keep_alive, 20);
    EXPECT_EQ(packet.properties.session_expiry_interval, 60u);
    EXPECT_EQ(packet.client_id, "");
    EXPECT_EQ(packet.will, std::nullopt);
    EXPECT_EQ(packet.user_name, c.user);
    EXPECT_EQ(packet.password, c.password);

    // Without options, Disconnect only disconnects.
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(broker.EventsOf(0), ElementsAre("CONNECT", "DISCONNECT 0"));
    EXPECT_THAT(broker.EventsOf(1), IsEmpty());
    EXPECT_THAT(publisher->log.Text(), Not(HasSubstr("s@cret")));
  }
}

TEST(PublisherWire, DisconnectWaitsForTheAttemptUnderWay) {
  // The broker answers CONNECT late: Disconnect comes while the attempt is on.
  FakeBroker broker([](FakeConnection& connection) {
    if (!connection.Read()) return;
    std::this_thread::sleep_for(300ms);
    connection.Send(client::Encode(Connack{}).value());
    connection.Serve();
  });
  auto publisher = StartPublisher(broker.Url(), ProgramOptions("wl"));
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
  refusal.properties.reason_string = "not today";
  struct Case {
    std::string name;
    std::function<void(FakeConnection&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"refused", [&](FakeConnection& c) { c.Accept(refusal); },
       "server denied connect (reason: 135): failed to connect to server: not today"},
      {"silent",
       [](FakeConnection& c) {
         while (c.Read()) {
         }
       },
       "failed to connect to mqtt://127.0.0.1:PORT: waiting for CONNACK: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(c.script);
    auto settings = QuickSettings();
    settings.connectTimeout = 300ms;
    auto publisher = StartPublisher(broker.Url(), std::nullopt, settings);
    ASSERT_TRUE(publisher);
    std::string error = c.error;
    if (auto at = error.find("PORT"); at != std::string::npos) {
      error.replace(at, 4, std::to_string(broker.Port()));
    }
    ASSERT_TRUE(publisher->log.WaitFor("error=\"" + error + "\"", 2)) << publisher->log.Text();
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_EQ(publisher->log.Count(kEstablished), 0u);
  }
}

TEST(PublisherFaults, ReceiveMaximumOneKeepsOneMessageInFlight) {
  std::promise<void> queued;
  auto go = queued.get_future().share();
  FakeBroker broker([go](FakeConnection& connection) {
    if (!connection.Read()) return;
    go.wait_for(5s);  // until every message waits in the queue
    Connack connack;
    connack.properties.receive_maximum = 1;
    connection.Send(client::Encode(connack).value());
    int inFlight = 0;
    while (auto packet = connection.Read()) {
      if (std::holds_alternative<client::Publish>(*packet) && inFlight++ > 0) {
        connection.Record("TOO MANY IN FLIGHT");
      }
      if (std::holds_alternative<client::Pubrel>(*packet)) --inFlight;
      if (!connection.Answer(*packet)) return;
    }
  });
  auto publisher = StartPublisher(broker.Url(), std::nullopt);
  ASSERT_TRUE(publisher);
  std::vector<std::string> expected = {"CONNECT"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(publisher->Publish("wl/papp", std::to_string(i)), std::nullopt);
    expected.insert(expected.end(), {"PUBLISH wl/papp " + std::to_string(i), "PUBREL"});
  }
  queued.set_value();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  expected.push_back("DISCONNECT 0");
  EXPECT_THAT(broker.EventsOf(0), ElementsAreArray(expected));
}

TEST(PublisherFaults, MessagesTheBrokerWillNotTakeAreDroppedAndLogged) {
  struct Case {
    std::string name;
    Connack connack;
    std::optional<ReasonCode> pubrec;  // the broker's answer, when it sees the message
    std::string reason;
  };
  Connack qos1;
  qos1.properties.maximum_qos = 1;
  const Case cases[] = {
      {"Maximum QoS 1", qos1, std::nullopt, "the broker accepts QoS 1 at most"},
      {"PUBREC with a failure", Connack{}, ReasonCode::kQuotaExceeded,
       "refused by the broker (reason: 151): over quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker([&](FakeConnection& connection) {
      if (!connection.Accept(c.connack)) return;
      while (auto packet = connection.Read()) {
        if (const auto* publish = std::get_if<client::Publish>(&*packet); publish && c.pubrec) {
          client::Pubrec pubrec{.packet_id = publish->packet_id, .reason = *c.pubrec};
          pubrec.properties.reason_string = "over quota";
          connection.Send(client::Encode(pubrec).value());
        } else if (!connection.Answer(*packet)) {
          return;
        }
      }
    });
    auto publisher = StartPublisher(broker.Url(), std::nullopt);
    ASSERT_TRUE(publisher);
    EXPECT_EQ(publisher->Publish("wl/papp", "00250"), std::nullopt);
    ASSERT_TRUE(publisher->log.WaitFor("msg=\"mqtt message dropped\""));
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(publisher->log.Text(),
                HasSubstr("level=ERROR msg=\"mqtt message dropped\" topic=wl/papp reason=\"" +
                          c.reason + "\""));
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
    std::promise<void> released;
    auto release = released.get_future().share();
    FakeBroker broker([&c, release](FakeConnection& connection) {
      if (!connection.Accept()) return;
      if (!c.reads) {
        release.wait_for(10s);
        return;
      }
      while (auto packet = connection.Read()) {
        if (std::holds_alternative<client::Disconnect>(*packet)) return;
      }
    });
    auto settings = QuickSettings();
    settings.drainTimeout = 300ms;
    settings.closeTimeout = 300ms;
    auto publisher = StartPublisher(broker.Url(), std::nullopt, settings);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->log.WaitFor(kEstablished));
    EXPECT_EQ(publisher->Publish("wl/big", std::string(c.payloadSize, 'x')), std::nullopt);
    const auto start = Clock::now();
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    const auto took = Clock::now() - start;
    released.set_value();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    if (c.reads) {
      EXPECT_EQ(sent(broker.EventsOf(0)).back(), "DISCONNECT 0");
    }
  }
}

TEST(PublisherFaults, SilentBrokerIsLostWithinOneAndAHalfKeepAlives) {
  // Half-open: the broker takes packets but never answers PINGREQ.
  std::atomic<Clock::time_point> connected{};
  FakeBroker broker([&](FakeConnection& connection) {
    Connack connack;
    connack.properties.server_keep_alive = 1;  // overrides our 20 s
    if (!connection.Accept(connack)) return;
    if (connection.Index() > 0) return connection.Serve();
    connected = Clock::now();
    while (connection.Read(10s)) {
    }
  });
  auto publisher = StartPublisher(broker.Url(), std::nullopt);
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
  FakeBroker broker([](FakeConnection& connection) { connection.Accept(); });
  auto settings = QuickSettings();
  settings.sendFailurePause = 200ms;
  auto publisher = StartPublisher(broker.Url(), ProgramOptions("wl"), settings);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(broker.WaitFor("0 CONNECT"));
  const auto first = Clock::now();
  ASSERT_TRUE(broker.WaitFor("3 CONNECT"));
  // Three pauses, less the moment this thread took to see the first CONNECT.
  EXPECT_GE(Clock::now() - first, 3 * 200ms - 50ms) << publisher->log.Text();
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
    FakeBroker broker([&](FakeConnection& connection) {
      if (!connection.Accept()) return;
      if (connection.Index() > 0) return connection.Serve();
      auto publish = connection.Read();
      if (publish && c.acknowledge) {
        connection.Answer(*publish);
        connection.Read();  // PUBREL, or the next PUBLISH
      }
    });
    auto publisher = StartPublisher(broker.Url(), std::nullopt);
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
  FakeBroker broker([&](FakeConnection& connection) {
    if (!connection.Accept()) return;
    if (connection.Index() >= kCuts) return connection.Serve();
    connection.Read();  // the discovery document, never acknowledged
  });
  auto publisher = StartPublisher(broker.Url(), ProgramOptions("wl"));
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
    FakeBroker broker([&](FakeConnection& connection) {
      if (!connection.Accept()) return;
      if (connection.Index() > 0) return connection.Serve();
      connection.Send(c.bytes);
      while (connection.Read()) {
      }
    });
    auto publisher = StartPublisher(broker.Url(), std::nullopt);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(broker.WaitFor("0 CLOSED"));
    ASSERT_TRUE(broker.WaitFor("1 CONNECT")) << "reconnects at once";
    const auto events = broker.EventsOf(0);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.end()[-2], c.clientSays);
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  }
}

TEST(PublisherQueue, PublishFromManyThreadsKeepsEachThreadsOrder) {
  FakeBroker broker(serve);
  auto publisher = StartPublisher(broker.Url(), std::nullopt);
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
  FakeBroker broker(serve);
  Options options{.OnConnect = {{"wl/+", "x"}, {"wl/availability", "online"}},
                  .OnDisconnect = {{"", "x"}, {"wl/availability", "offline"}}};
  auto publisher = StartPublisher(broker.Url(), options);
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
