// The connection cycle, the queue and Disconnect against a real mosquitto:
// outages, restarts, broker limits and the URLs that never connect.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/context.hpp"
#include "publisher_fixture.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_subscriber.hpp"
#include "support/retained.hpp"
#include "support/text_predicates.hpp"

namespace wattlark::mqtt {
namespace {

// The publisher fixture's helpers.
using namespace testing;
using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReceivedMessage;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// What the broker received, in order, from its log: the topic of each
// PUBLISH and "DISCONNECT" for each orderly end, from every client.
std::vector<std::string> receivedByBroker(const std::string& log) {
  std::vector<std::string> received;
  std::size_t at = 0;
  while ((at = log.find("Received ", at)) != std::string::npos) {
    at += 9;
    if (log.compare(at, 8, "PUBLISH ") == 0) {
      const auto open = log.find(", '", at);
      const auto close = log.find("', ", open);
      if (open == std::string::npos || close == std::string::npos) break;
      received.push_back(log.substr(open + 3, close - open - 3));
    } else if (log.compare(at, 11, "DISCONNECT ") == 0) {
      received.emplace_back("DISCONNECT");
    }
  }
  return received;
}

TEST(PublisherCycle, QueuesWhileNoBrokerAndDeliversOldestFirstWhenItAppears) {
  auto broker = testing::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  broker->Stop();
  const std::string address = "127.0.0.1:" + std::to_string(broker->Port());

  const auto start = Clock::now();
  auto publisher = StartPublisher("mqtt://" + address, ProgramOptions("wl"));
  ASSERT_TRUE(publisher);
  // New returned at once; the first attempt failed straight away...
  ASSERT_TRUE(publisher->log.WaitFor(kConnectionError, 1, 2s)) << publisher->log.Text();
  const auto first = Clock::now();
  EXPECT_LT(first - start, 2s);
  EXPECT_THAT(publisher->log.Text(), HasSubstr("error=\"failed to connect to mqtt://" + address +
                                               ": dial tcp " + address + ": connection refused\""));
  for (std::string_view label : {"base", "iinst", "papp"}) {
    EXPECT_EQ(publisher->Publish("wl/" + std::string(label), "0" + std::string(label)),
              std::nullopt);
  }
  // ...and the next one after the retry delay.
  ASSERT_TRUE(publisher->log.WaitFor(kConnectionError, 2, 5s));
  EXPECT_GE(Clock::now() - first, 250ms);

  ASSERT_EQ(broker->Restart(), std::nullopt);
  ASSERT_TRUE(publisher->log.WaitFor(kEstablished, 1, 5s)) << publisher->log.Text();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);

  EXPECT_THAT(receivedByBroker(broker->Log()),
              ElementsAre("wl/base", "wl/iinst", "wl/papp", "wl/config", "wl/availability",
                          "wl/availability", "DISCONNECT"));
  auto subscriber = testing::TestSubscriber::Start(broker->Port(), "wl/#");
  ASSERT_TRUE(subscriber);
  auto retained = subscriber->Receive(5);
  ASSERT_TRUE(retained) << retained.error().Text();
  EXPECT_THAT(*retained, UnorderedElementsAre(ReceivedMessage{"wl/base", "0base", true},
                                              ReceivedMessage{"wl/iinst", "0iinst", true},
                                              ReceivedMessage{"wl/papp", "0papp", true},
                                              ReceivedMessage{"wl/config", kConfig, true},
                                              ReceivedMessage{"wl/availability", "offline", true}));
}

TEST(PublisherCycle, BrokerRestartLosesNothing) {
  auto broker = testing::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  auto publisher =
      StartPublisher("mqtt://127.0.0.1:" + std::to_string(broker->Port()), ProgramOptions("wl"));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->log.WaitFor(kEstablished));

  std::vector<std::string> topics;
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      topics.push_back("wl/value/" + std::to_string(1000 + i));
      EXPECT_EQ(publisher->Publish(topics.back(), std::to_string(i)), std::nullopt);
    }
  };
  publish(0, 200);
  broker->Kill();  // some of those are still on their way
  publish(200, 300);
  ASSERT_EQ(broker->Restart(), std::nullopt);
  ASSERT_TRUE(publisher->log.WaitFor(kEstablished, 2)) << publisher->log.Text();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);

  // Every value reached one broker or the other, in order; a value whose
  // exchange the crash cut short may have arrived twice.
  const auto received = receivedByBroker(broker->Log());
  std::vector<std::string> firstArrivals;
  for (const auto& topic : received) {
    if (topic.starts_with("wl/value/") &&
        std::ranges::find(firstArrivals, topic) == firstArrivals.end()) {
      firstArrivals.push_back(topic);
    }
  }
  EXPECT_THAT(firstArrivals, ElementsAreArray(topics));
  // The messages of every connection, again after the restart, and once: a
  // copy the crash cut short goes first, and the new connection adds none.
  const std::string log = broker->Log();
  const auto afterRestart = receivedByBroker(log.substr(log.rfind(" starting")));
  EXPECT_EQ(std::ranges::count(afterRestart, "wl/config"), 1);
  EXPECT_EQ(received.back(), "DISCONNECT");
  EXPECT_EQ(received.end()[-2], "wl/availability");
}

TEST(PublisherCycle, UrlsThatNeverConnect) {
  const std::uint16_t dead = testing::FreeLoopbackPort();
  const std::string deadAddress = "127.0.0.1:" + std::to_string(dead);
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://meter:pa55word@127.0.0.1:1883",
       "unsupported scheme (ftp) user in url ftp://meter:xxxxx@127.0.0.1:1883"},
      {"mqtt://meter:pa55word@" + deadAddress, "failed to connect to mqtt://meter:xxxxx@" +
                                                   deadAddress + ": dial tcp " + deadAddress +
                                                   ": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto publisher = StartPublisher(c.url, ProgramOptions("wl"));
    ASSERT_TRUE(publisher);
    // Tried again on every pass, with the same text.
    ASSERT_TRUE(publisher->log.WaitFor("error=\"" + c.error + "\"", 2, 5s))
        << publisher->log.Text();
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    EXPECT_THAT(publisher->log.Text(), Not(HasSubstr("pa55word")));
  }
}

TEST(PublisherDisconnect, WhileConnectedDeliversEverythingBeforeDisconnect) {
  auto broker = testing::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled context" : "live context");
    const std::string prefix = cancelled ? "cancelled" : "live";
    auto subscriber = testing::TestSubscriber::Start(broker->Port(), prefix + "/#");
    ASSERT_TRUE(subscriber);
    auto publisher = StartPublisher("mqtt://127.0.0.1:" + std::to_string(broker->Port()),
                                    ProgramOptions(prefix));
    ASSERT_TRUE(publisher);
    auto onConnect = subscriber->Receive(2);
    ASSERT_TRUE(onConnect) << onConnect.error().Text();
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(publisher->Publish(prefix + "/papp", std::to_string(i)), std::nullopt);
    }
    if (cancelled) publisher->context.request_stop();
    const auto error = publisher->Disconnect();
    if (cancelled) {
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->SameAs(platform::kContextCanceled)) << error->Text();
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
    auto received = subscriber->Receive(51);
    ASSERT_TRUE(received) << received.error().Text();
    EXPECT_EQ(received->at(49), (ReceivedMessage{prefix + "/papp", "49", true}));
    EXPECT_EQ(received->back(), (ReceivedMessage{prefix + "/availability", "offline", true}));
  }
  // "offline" came in before each DISCONNECT, and no attempt followed it.
  const auto received = receivedByBroker(broker->Log());
  ASSERT_EQ(std::ranges::count(received, "DISCONNECT"), 2);
  EXPECT_EQ(received.back(), "DISCONNECT");
  EXPECT_EQ(received.end()[-2], "cancelled/availability");
  const auto firstEnd = std::ranges::find(received, "DISCONNECT");
  EXPECT_EQ(firstEnd[-1], "live/availability");
  EXPECT_EQ(std::ranges::count(received, "live/config"), 1);
}

TEST(PublisherDisconnect, RightAfterNewDeliversEverything) {
  // A short capture file: values are queued, then Disconnect comes while the
  // first attempt may well still be under way.
  auto broker = testing::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  auto publisher =
      StartPublisher("mqtt://127.0.0.1:" + std::to_string(broker->Port()), ProgramOptions("wl"));
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->Publish("wl/base", "012345678"), std::nullopt);
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  EXPECT_THAT(
      receivedByBroker(broker->Log()),
      ElementsAre("wl/base", "wl/config", "wl/availability", "wl/availability", "DISCONNECT"));
}

TEST(PublisherDisconnect, WhileWaitingToRetryReturnsPromptly) {
  auto settings = QuickSettings();
  settings.retryDelay = client::ClientSettings{}.retryDelay;
  auto publisher = StartPublisher("mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
                                  ProgramOptions("wl"), settings);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->log.WaitFor(kConnectionError));
  EXPECT_EQ(publisher->Publish("wl/papp", "00100"), std::nullopt);
  const auto start = Clock::now();
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(publisher->log.Count(kConnectionError), 1u);
}

// A packet larger than the broker's Maximum Packet Size is the one limit a
// message cannot be made to fit: it is dropped and logged, and the
// connection stays up.
TEST(PublisherLimits, AMessageTooLargeForTheBrokerIsDroppedAndLogged) {
  auto broker = testing::Mosquitto::Start({.extraConfig = {"max_packet_size 40"}});
  ASSERT_TRUE(broker) << broker.error().Text();
  auto publisher =
      StartPublisher("mqtt://127.0.0.1:" + std::to_string(broker->Port()), std::nullopt);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->log.WaitFor(kEstablished)) << publisher->log.Text();
  EXPECT_EQ(publisher->Publish("limits/a-rather-long-topic-name", "a payload of some length"),
            std::nullopt);
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  EXPECT_THAT(publisher->log.Text(),
              HasSubstr("level=ERROR msg=\"mqtt message dropped\" "
                        "topic=limits/a-rather-long-topic-name reason=\"the packet is 62 bytes, "
                        "more than the broker's maximum of 40\""));
  // The connection stayed up until our DISCONNECT, and the message never went out.
  EXPECT_THAT(receivedByBroker(broker->Log()), ElementsAre("DISCONNECT"));
}

// A client must not publish above the broker's Maximum QoS, nor retain on a
// broker that keeps nothing; it publishes at what the broker takes. Against a
// mosquitto capped at QoS 1 or 0, or without retained messages, every message
// lands (retained where the broker keeps them), nothing is dropped, the log
// says once what the broker lowered, and the will follows the same limits: a
// publisher gone without a goodbye still leaves "offline".
TEST(PublisherLimits, EveryMessageGoesAtWhatTheBrokerTakes) {
  struct Case {
    std::string config;
    bool perListener;  // a setting of the listener's own section
    std::string said;  // once
    bool retained;
  };
  const Case cases[] = {
      {"max_qos 1", true, "level=INFO msg=\"publishing at the broker's maximum QoS\" qos=1", true},
      {"max_qos 0", true, "level=INFO msg=\"publishing at the broker's maximum QoS\" qos=0", true},
      {"retain_available false", false,
       "level=WARN msg=\"broker keeps no retained messages, publishing without retain\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    testing::MosquittoOptions config;
    if (c.perListener) {
      config.listeners.front().extraConfig = {c.config};
    } else {
      config.extraConfig = {c.config};
    }
    auto broker = testing::Mosquitto::Start(config);
    ASSERT_TRUE(broker) << broker.error().Text();
    auto live = TestSubscriber::Start(broker->Port(), "wl/#");
    ASSERT_TRUE(live) << live.error().Text();
    Options options = ProgramOptions("wl");
    options.will = RetainedMessage{"wl/availability", "offline"};
    options.deviceId = "limits";
    auto publisher = StartPublisher("mqtt://127.0.0.1:" + std::to_string(broker->Port()), options);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->log.WaitFor(kEstablished)) << publisher->log.Text();
    ASSERT_EQ(publisher->Publish("wl/papp", "00450"), std::nullopt);
    auto received = live->Receive(3);
    ASSERT_TRUE(received) << received.error().Text() << "\n" << publisher->log.Text();
    EXPECT_THAT(*received,
                UnorderedElementsAre(ReceivedMessage{"wl/config", kConfig, c.retained},
                                     ReceivedMessage{"wl/availability", "online", c.retained},
                                     ReceivedMessage{"wl/papp", "00450", c.retained}));
    if (c.retained) {
      EXPECT_TRUE(WaitForRetained(broker->Port(), {{"wl/papp", "00450"}, {"wl/config", kConfig}}));
    }
    // Gone without a goodbye: the broker publishes the will.
    const std::string text = publisher->log.Text();
    publisher->mqtt.reset();
    auto will = live->Receive(1);
    ASSERT_TRUE(will) << will.error().Text() << "\n" << broker->Log();
    EXPECT_EQ(will->front(), (ReceivedMessage{"wl/availability", "offline", c.retained}));
    EXPECT_EQ(CountOf(text, "mqtt message dropped"), 0u) << text;
    EXPECT_EQ(CountOf(text, kConnectionError), 0u) << text;
    EXPECT_EQ(CountOf(text, kEstablished), 1u) << text;
    EXPECT_EQ(CountOf(text, c.said), 1u) << text;
    EXPECT_EQ(CountOf(text, "refuses the will"), 0u) << text;
  }
}

}  // namespace
}  // namespace wattlark::mqtt
