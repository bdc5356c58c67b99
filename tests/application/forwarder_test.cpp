#include "application/forwarder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "application/recording_publisher.hpp"
#include "linky/catalogue.hpp"
#include "mqtt/mqtt.hpp"
#include "platform/context.hpp"
#include "platform/default_logger.hpp"
#include "platform/url.hpp"
#include "support/captured_log.hpp"

namespace wattlark::application {
namespace {

using platform::Level;
using platform::StringMap;
using testing::AfterTime;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

using namespace std::chrono_literals;

// When every forwarder of these tests starts counting the meter's silence.
const Forwarder::TimePoint kStart = Forwarder::TimePoint{} + 1h;

// A forwarder for device "abc", started at kStart, over a recording publisher.
Forwarder recordingForwarder(const std::shared_ptr<PublisherCalls>& calls,
                             platform::Logger logger) {
  return Forwarder(Prepare("1.0.0", "abc").value().topics, std::move(logger),
                   std::make_unique<RecordingPublisher>(calls), kStart);
}

TEST(Prepare, BuildsTheTopicMapAndTheConnectionMessages) {
  auto prepared = Prepare("1.0.0", "abc");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().cause.Text();

  EXPECT_EQ(prepared->discoveryTopic, "homeassistant/device/abc/config");
  EXPECT_EQ(prepared->discoveryText, prepared->discovery.JSON());
  // Each sensor's label in either mode.
  EXPECT_THAT(prepared->topics, ElementsAre(Pair("BASE", "tavrin/wattlark/abc/base"),
                                            Pair("EAST", "tavrin/wattlark/abc/base"),
                                            Pair("IINST", "tavrin/wattlark/abc/intensity"),
                                            Pair("IRMS1", "tavrin/wattlark/abc/intensity"),
                                            Pair("PAPP", "tavrin/wattlark/abc/ap"),
                                            Pair("SINSTS", "tavrin/wattlark/abc/ap")));

  const auto onConnect = prepared->OnConnect();
  ASSERT_EQ(onConnect.size(), 2u);
  EXPECT_EQ(onConnect[0].Topic, "homeassistant/device/abc/config");
  EXPECT_EQ(onConnect[0].Payload, prepared->discoveryText);
  EXPECT_EQ(onConnect[1].Topic, "tavrin/wattlark/abc/available");
  EXPECT_EQ(onConnect[1].Payload, "online");
  const auto onDisconnect = prepared->OnDisconnect();
  ASSERT_EQ(onDisconnect.size(), 1u);
  EXPECT_EQ(onDisconnect[0].Topic, "tavrin/wattlark/abc/available");
  EXPECT_EQ(onDisconnect[0].Payload, "offline");
  EXPECT_EQ(prepared->Will().Topic, "tavrin/wattlark/abc/available");
  EXPECT_EQ(prepared->Will().Payload, "offline");
}

// Every topic the service publishes to must be one a broker takes, or each
// publish would fail for as long as the service runs: such an id fails here,
// with an error that names the id and the reason.
TEST(Prepare, RefusesADeviceIdThatCannotFormAnMqttTopic) {
  const std::string tooLong(65'535 - 28 + 1, 'a');  // "homeassistant/device/" + id + "/config"
  std::string manyLevels;
  for (int i = 0; i < 198; ++i)
    manyLevels += "a/";  // 198 "/" of the id + 3 of each topic = 201
  manyLevels += "a";
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"meter+1", R"(device id "meter+1" cannot form an MQTT topic: invalid topic name )"
                  R"("homeassistant/device/meter+1/config": holds the wildcard "+")"},
      {"#", R"(device id "#" cannot form an MQTT topic: invalid topic name )"
            R"("homeassistant/device/#/config": holds the wildcard "#")"},
      {"line\nbreak", R"(device id "line\nbreak" cannot form an MQTT topic: invalid topic name )"
                      R"("homeassistant/device/line\nbreak/config": holds U+000A)"},
      {"bad\xff\xfe", R"(device id "bad\xff\xfe" cannot form an MQTT topic: invalid topic name )"
                      R"("homeassistant/device/bad\xff\xfe/config": not valid UTF-8)"},
      {std::string("nul\0", 4),
       R"(device id "nul\x00" cannot form an MQTT topic: invalid topic name )"
       R"("homeassistant/device/nul\x00/config": holds U+0000)"},
      {tooLong, "device id of 65508 bytes starting \"" + std::string(64, 'a') +
                    "\" cannot form an MQTT topic: invalid topic name: longer than 65535 bytes"},
      {std::string(65'535 - 34 + 1, 'a'),
       "device id of 65502 bytes starting \"" + std::string(64, 'a') +
           "\" cannot form an MQTT topic: invalid topic name: longer than 65535 bytes"},
      {manyLevels, "device id of 397 bytes starting \"" + manyLevels.substr(0, 64) +
                       "\" cannot form an MQTT topic: invalid topic name \"homeassistant/device/" +
                       manyLevels + "/config\": holds more than 200 \"/\""},
  };
  for (const auto& c : cases) {
    auto prepared = Prepare("1.0.0", c.id);
    ASSERT_FALSE(prepared.has_value()) << c.error;
    EXPECT_EQ(prepared.error().cause.Text(), c.error);
  }
}

// The longest topic is the second discovery document's:
// "homeassistant/device/" + id + "_meter/config".
TEST(Prepare, AcceptsTheLongestAndDeepestDeviceIds) {
  const std::string longest(65'535 - 34, 'a');
  std::string deepest = "a";
  for (int i = 0; i < 197; ++i)
    deepest += "/a";
  for (const std::string& id : {longest, deepest, std::string("a b=\"c\"/<é>")}) {
    auto prepared = Prepare("1.0.0", id);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().cause.Text();
  }
}

// The check looks at every topic, not just the first: an id that only the
// topic map's topics would make invalid is refused too.
TEST(Prepare, ChecksTheStateTopicsToo) {
  linky::Value wild = linky::kBase;
  wild.ID = "base/+";
  const std::array<const linky::Value*, 1> values{&wild};
  auto prepared = Prepare("1.0.0", "abc", values);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().cause.Text(),
            R"(device id "abc" cannot form an MQTT topic: invalid topic name )"
            R"("tavrin/wattlark/abc/base/+": holds the wildcard "+")");
}

std::vector<std::pair<std::string, std::string>> topicsAndPayloads(
    const std::vector<mqtt::RetainedMessage>& messages) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& message : messages)
    pairs.emplace_back(message.Topic, message.Payload);
  return pairs;
}

template <class T>
std::optional<StartupFailure> failureOf(const std::expected<T, StartupFailure>& step) {
  if (step) return std::nullopt;
  return step.error();
}

const platform::Url kBrokerUrl = platform::Url::Parse("mqtt://u:secret@127.0.0.1:1883").value();

// Start gives the publisher the prepared connection messages and the "mqtt"
// group of its logger, and the forwarder it returns publishes through it.
TEST(Start, StartsThePublisherWithTheConnectionMessagesAndTheMqttGroup) {
  const Prepared prepared = Prepare("1.0.0", "abc").value();
  CapturedLog log;
  auto calls = std::make_shared<PublisherCalls>();
  std::optional<mqtt::Options> given;
  const PublisherStarter starter =
      [&](const std::stop_token&, const platform::Url& brokerUrl, mqtt::Options options,
          platform::Logger logger,
          platform::FatalReport&) -> Result<std::unique_ptr<UpdatePublisher>> {
    given = std::move(options);
    logger.Info("started", {platform::Attr::Text("url", brokerUrl.Redacted())});
    return std::make_unique<RecordingPublisher>(calls);
  };
  std::stop_source stop;
  platform::FatalReport fatal;
  auto started =
      Start(stop.get_token(), kBrokerUrl, log.Logger(Level::kDebug), prepared, fatal, starter);
  ASSERT_TRUE(started.has_value()) << started.error().cause.Text();

  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(topicsAndPayloads(given->OnConnect), topicsAndPayloads(prepared.OnConnect()));
  EXPECT_EQ(topicsAndPayloads(given->OnDisconnect), topicsAndPayloads(prepared.OnDisconnect()));
  ASSERT_TRUE(given->will);
  EXPECT_EQ(topicsAndPayloads({*given->will}), topicsAndPayloads({prepared.Will()}));
  EXPECT_EQ(given->deviceId, "abc");
  EXPECT_THAT(log.LinesAfterTime(),
              ElementsAre("level=INFO msg=started mqtt.url=mqtt://u:xxxxx@127.0.0.1:1883\n"));

  (*started)->Forward(stop.get_token(), {{"PAPP", "00450"}}, std::chrono::steady_clock::now());
  EXPECT_THAT(calls->published, ElementsAre(Pair("tavrin/wattlark/abc/ap", "00450")));
}

// The start-up steps hand their failures back rather than ending the process:
// what the entry point logs, the error it logs with, and the status it exits with.
TEST(StartupSteps, ReportWhatTheEntryPointLogsAndExitsWith) {
  const PublisherStarter refusing =
      [](const std::stop_token&, const platform::Url&, mqtt::Options, platform::Logger,
         platform::FatalReport&) -> Result<std::unique_ptr<UpdatePublisher>> {
    return Fail(Error("no server urls provided"));
  };
  std::stop_source stop;
  platform::FatalReport fatal;
  CapturedLog log;
  struct Case {
    std::string name;
    std::function<std::optional<StartupFailure>()> step;
    std::string message;
    std::string cause;
  };
  const Case cases[] = {
      {"device id that cannot form a topic", [] { return failureOf(Prepare("1.0.0", "meter+1")); },
       "discovery payload error",
       R"(device id "meter+1" cannot form an MQTT topic: invalid topic name )"
       R"("homeassistant/device/meter+1/config": holds the wildcard "+")"},
      {"publisher that does not start",
       [&] {
         return failureOf(Start(stop.get_token(), kBrokerUrl, log.Logger(Level::kDebug),
                                Prepare("1.0.0", "abc").value(), fatal, refusing));
       },
       "mqtt client error", "no server urls provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<StartupFailure> failure = c.step();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->cause.Text(), c.cause);
    EXPECT_EQ(failure->status, 255);
  }
  // The step logs nothing itself: the one line is the entry point's.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(WarnIfHomeAssistantIgnores, NamesTheFirstCharacterHomeAssistantRefuses) {
  struct Case {
    std::string id;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Linky_1-a", {}},
      {"kitchen/meter", {}},
      {"linky.1",
       {"level=WARN msg=\"Home Assistant will ignore the discovery document\" deviceid=linky.1 "
        "character=\".\" allowed=\"A-Z a-z 0-9 _ -\"\n"}},
      {"kitchen meter",
       {"level=WARN msg=\"Home Assistant will ignore the discovery document\" "
        "deviceid=\"kitchen meter\" character=\" \" allowed=\"A-Z a-z 0-9 _ -\"\n"}},
      {"compteur-\u00e9.1",
       {"level=WARN msg=\"Home Assistant will ignore the discovery document\" "
        "deviceid=compteur-\u00e9.1 character=\"\u00e9\" allowed=\"A-Z a-z 0-9 _ -\"\n"}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    WarnIfHomeAssistantIgnores(log.Logger(Level::kDebug), c.id);
    EXPECT_EQ(log.LinesAfterTime(), c.lines) << c.id;
  }
}

// A forwarder for device "abc" over a recording publisher. Its own logger and
// the process-wide default logger write to separate captures, so each test
// also shows which of the two a line went through.
class ForwarderTest : public ::testing::Test {
 protected:
  ForwarderTest() : previousDefault_(platform::DefaultLogger()) {
    platform::SetDefaultLogger(defaultLog_.Logger(Level::kDebug));
  }
  ~ForwarderTest() override { platform::SetDefaultLogger(previousDefault_); }

  // Each frame 1.3 s after the previous one, as the meter sends them.
  void forward(const StringMap& frame) {
    now_ += 1300ms;
    forwarder_.Forward(context_, frame, now_);
  }

  std::shared_ptr<PublisherCalls> calls_ = std::make_shared<PublisherCalls>();
  CapturedLog log_;
  CapturedLog defaultLog_;
  std::stop_source stop_;
  std::stop_token context_ = stop_.get_token();
  Forwarder::TimePoint now_ = kStart;
  Forwarder forwarder_{Prepare("1.0.0", "abc").value().topics, log_.Logger(Level::kDebug),
                       std::make_unique<RecordingPublisher>(calls_), kStart};

 private:
  platform::Logger previousDefault_;
};

const StringMap kFrame{
    {"ADCO", "031762120851"}, {"OPTARIF", "BASE"},    {"ISOUSC", "30"}, {"BASE", "002563451"},
    {"PTEC", "TH.."},         {"IINST", "002"},       {"IMAX", "090"},  {"PAPP", "00450"},
    {"HHPHC", "A"},           {"MOTDETAT", "000000"},
};

TEST_F(ForwarderTest, FirstFramePublishesEveryCatalogueLabelAndOnlyThose) {
  forward(kFrame);
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/base", "002563451"),
                                             Pair("tavrin/wattlark/abc/intensity", "002"),
                                             Pair("tavrin/wattlark/abc/ap", "00450")));
  EXPECT_THAT(log_.LinesAfterTime(),
              ElementsAre("level=DEBUG msg=\"publishing update\" name=BASE value=002563451\n",
                          "level=DEBUG msg=\"publishing update\" name=IINST value=002\n",
                          "level=DEBUG msg=\"publishing update\" name=PAPP value=00450\n"));
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

TEST_F(ForwarderTest, UnchangedValuesAreSkippedWithADebugLine) {
  forward(kFrame);
  forward(kFrame);
  EXPECT_EQ(calls_->published.size(), 3u);
  const auto lines = log_.LinesAfterTime();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(std::vector(lines.begin() + 3, lines.end()),
              ElementsAre("level=DEBUG msg=\"skipping unchanged\" name=BASE value=002563451\n",
                          "level=DEBUG msg=\"skipping unchanged\" name=IINST value=002\n",
                          "level=DEBUG msg=\"skipping unchanged\" name=PAPP value=00450\n"));
}

TEST_F(ForwarderTest, ComparesWithTheLastPublishedValueOfEachLabel) {
  forward({{"PAPP", "00450"}});
  forward({{"PAPP", "00460"}});
  forward({{"PAPP", "00450"}});  // back to an earlier value: still a change
  forward({{"IINST", "002"}});   // no PAPP: its entry stays
  forward({{"PAPP", "00450"}});
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/ap", "00450"),
                                             Pair("tavrin/wattlark/abc/ap", "00460"),
                                             Pair("tavrin/wattlark/abc/ap", "00450"),
                                             Pair("tavrin/wattlark/abc/intensity", "002")));
  EXPECT_EQ(AfterTime(log_.Lines().at(4)),
            "level=DEBUG msg=\"skipping unchanged\" name=PAPP value=00450\n");
}

TEST_F(ForwarderTest, EmptyFramePublishesAndLogsNothing) {
  forward({});
  EXPECT_THAT(calls_->published, IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

TEST_F(ForwarderTest, FailedPublishIsLoggedAndRetriedWithTheSameValue) {
  calls_->failingTopics.insert("tavrin/wattlark/abc/intensity");
  const StringMap frame{{"BASE", "002563451"}, {"IINST", "002"}, {"PAPP", "00450"}};
  forward(frame);
  // The failure does not stop the labels after it.
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/base", "002563451"),
                                             Pair("tavrin/wattlark/abc/ap", "00450")));
  EXPECT_THAT(log_.LinesAfterTime(),
              ElementsAre("level=DEBUG msg=\"publishing update\" name=BASE value=002563451\n",
                          "level=DEBUG msg=\"publishing update\" name=IINST value=002\n",
                          "level=ERROR msg=\"mqtt publish error\" name=IINST value=002 "
                          "error=\"queue refused\"\n",
                          "level=DEBUG msg=\"publishing update\" name=PAPP value=00450\n"));

  calls_->failingTopics.clear();
  forward(frame);
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/base", "002563451"),
                                             Pair("tavrin/wattlark/abc/ap", "00450"),
                                             Pair("tavrin/wattlark/abc/intensity", "002")));
  EXPECT_EQ(AfterTime(log_.Lines().at(5)),
            "level=DEBUG msg=\"publishing update\" name=IINST value=002\n");
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

// A message the publisher dropped after queueing it never reached the broker:
// its value must not count as published, or a value that stays the same
// (IINST, for hours) would stay missing.
TEST(ForwarderDrops, AValueThePublisherDroppedIsOfferedAgainWithTheNextFrame) {
  const std::string intensity = "tavrin/wattlark/abc/intensity";
  const std::string power = "tavrin/wattlark/abc/ap";
  struct Step {
    std::set<std::string> dropped;  // reported before the frame
    StringMap frame;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::string>> published;
  };
  const Case cases[] = {
      {"dropped once",
       {{{}, {{"IINST", "002"}, {"PAPP", "00450"}}},
        {{intensity}, {{"IINST", "002"}, {"PAPP", "00450"}}},
        {{}, {{"IINST", "002"}, {"PAPP", "00450"}}}},
       {{intensity, "002"}, {power, "00450"}, {intensity, "002"}}},
      // A broker that forbids the message: one offer per frame, no more.
      {"dropped every time",
       {{{}, {{"IINST", "002"}}},
        {{intensity}, {{"IINST", "002"}}},
        {{intensity}, {{"IINST", "002"}}}},
       {{intensity, "002"}, {intensity, "002"}, {intensity, "002"}}},
      {"the next frame lacks the label",
       {{{}, {{"IINST", "002"}}}, {{intensity}, {{"PAPP", "00450"}}}, {{}, {{"IINST", "002"}}}},
       {{intensity, "002"}, {power, "00450"}, {intensity, "002"}}},
      {"a topic the forwarder does not publish",
       {{{}, {{"IINST", "002"}}}, {{"tavrin/wattlark/abc/available"}, {{"IINST", "002"}}}},
       {{intensity, "002"}}},
      // Which value went is not told: the newer one is offered again too.
      {"dropped after a newer value was queued",
       {{{}, {{"IINST", "002"}}}, {{}, {{"IINST", "003"}}}, {{intensity}, {{"IINST", "003"}}}},
       {{intensity, "002"}, {intensity, "003"}, {intensity, "003"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto calls = std::make_shared<PublisherCalls>();
    Forwarder forwarder = recordingForwarder(calls, log.Logger(Level::kDebug));
    for (const Step& step : c.steps) {
      calls->droppedTopics = step.dropped;
      forwarder.Forward({}, step.frame, kStart);
    }
    EXPECT_EQ(calls->published, c.published);
  }
}

// An empty retained message deletes the retained one at the broker: an empty
// value is never published, and the last one stands.
TEST_F(ForwarderTest, AnEmptyValueIsNeverPublishedAndTheLastOneStays) {
  forward({{"BASE", ""}, {"PAPP", "00450"}, {"PTEC", ""}});  // no value yet
  forward({{"BASE", "002563451"}});
  forward({{"BASE", ""}});
  forward({{"BASE", "002563451"}});  // unchanged since the last published
  forward({{"BASE", "002563452"}});
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/ap", "00450"),
                                             Pair("tavrin/wattlark/abc/base", "002563451"),
                                             Pair("tavrin/wattlark/abc/base", "002563452")));
  EXPECT_THAT(log_.LinesAfterTime(),
              ElementsAre("level=WARN msg=\"empty value not published\" name=BASE\n",
                          "level=DEBUG msg=\"publishing update\" name=PAPP value=00450\n",
                          "level=DEBUG msg=\"publishing update\" name=BASE value=002563451\n",
                          "level=WARN msg=\"empty value not published\" name=BASE\n",
                          "level=DEBUG msg=\"skipping unchanged\" name=BASE value=002563451\n",
                          "level=DEBUG msg=\"publishing update\" name=BASE value=002563452\n"));
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

TEST_F(ForwarderTest, LabelsMatchCatalogueNamesExactly) {
  using namespace std::string_literals;
  forward({{"papp", "00450"},
           {"Papp", "00450"},
           {"PAPP ", "00450"},
           {" PAPP", "00450"},
           {"PAPP\0"s, "00450"},
           {"IINST\t", "002"}});
  EXPECT_THAT(calls_->published, IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ForwarderTest, DisconnectLogsEverythingButTheCancellationErrorItself) {
  struct Case {
    std::optional<Error> result;
    std::vector<std::string> lines;
  };
  const Error other("write: broken pipe");
  const Case cases[] = {
      {std::nullopt, {}},
      {platform::kContextCanceled, {}},
      // Same text, other identity, and a wrapper that carries the real one: both logged.
      {Error("context canceled"),
       {"level=ERROR msg=\"mqtt disconnect error\" error=\"context canceled\"\n"}},
      {Error::Wrap("disconnect: ", platform::kContextCanceled),
       {"level=ERROR msg=\"mqtt disconnect error\" error=\"disconnect: context canceled\"\n"}},
      {other, {"level=ERROR msg=\"mqtt disconnect error\" error=\"write: broken pipe\"\n"}},
  };
  stop_.request_stop();
  for (const Case& c : cases) {
    CapturedLog log;
    auto calls = std::make_shared<PublisherCalls>();
    calls->disconnectResult = c.result;
    Forwarder forwarder({}, log.Logger(Level::kDebug), std::make_unique<RecordingPublisher>(calls),
                        kStart);
    forwarder.Disconnect(context_);
    EXPECT_EQ(calls->disconnects, 1);
    EXPECT_EQ(log.LinesAfterTime(), c.lines);
  }
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

// The availability follows the meter: a meter silent for 30 s, from the
// start or after its last checked frame, is "offline" with one WARN; its next
// frame brings "online" and one INFO, before the frame's values. A frame
// without a checked data set says nothing of the meter.
TEST(MeterAvailability, OfflineAfterThirtySecondsOfSilenceOnlineAtTheNextFrame) {
  struct Step {
    std::chrono::milliseconds at;
    std::optional<StringMap> frame;  // none: the run loop's tick
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> availability;
    std::vector<std::string> lines;  // WARN and INFO
  };
  const StringMap frame{{"PAPP", "00450"}};
  const Case cases[] = {
      {"a meter that speaks", {{1s, frame}, {29s, {}}, {30s, frame}, {59s, {}}}, {}, {}},
      {"silent from the start",
       {{29'999ms, {}}, {30s, {}}, {31s, {}}, {95s, {}}},
       {"offline"},
       {"level=WARN msg=\"no data from the meter\" seconds=30\n"}},
      {"silent, then back",
       {{2s, frame}, {32s, {}}, {40s, {}}, {75'500ms, frame}, {76s, frame}},
       {"offline", "online"},
       {"level=WARN msg=\"no data from the meter\" seconds=30\n",
        "level=INFO msg=\"data from the meter again\" seconds=73\n"}},
      {"a late tick counts from the last frame",
       {{2s, frame}, {47s, {}}, {48s, frame}},
       {"offline", "online"},
       {"level=WARN msg=\"no data from the meter\" seconds=45\n",
        "level=INFO msg=\"data from the meter again\" seconds=46\n"}},
      {"frames without a checked data set",
       {{10s, StringMap{}}, {30s, {}}},
       {"offline"},
       {"level=WARN msg=\"no data from the meter\" seconds=30\n"}},
      {"silent twice",
       {{31s, {}}, {32s, frame}, {62s, {}}, {63s, frame}},
       {"offline", "online", "offline", "online"},
       {"level=WARN msg=\"no data from the meter\" seconds=31\n",
        "level=INFO msg=\"data from the meter again\" seconds=32\n",
        "level=WARN msg=\"no data from the meter\" seconds=30\n",
        "level=INFO msg=\"data from the meter again\" seconds=31\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto calls = std::make_shared<PublisherCalls>();
    Forwarder forwarder = recordingForwarder(calls, log.Logger(Level::kInfo));
    for (const Step& step : c.steps) {
      if (step.frame) {
        forwarder.Forward({}, *step.frame, kStart + step.at);
      } else if (kStart + step.at >= forwarder.NextTick()) {
        forwarder.Tick({}, kStart + step.at);
      }
    }
    EXPECT_EQ(calls->availability, c.availability);
    EXPECT_EQ(log.LinesAfterTime(), c.lines);
  }
}

// Silent, the meter needs no tick until its next frame; "online" goes
// before the values of the frame that ends the silence.
TEST(MeterAvailability, ASilentMeterWaitsForAFrameAndOnlineGoesFirst) {
  auto calls = std::make_shared<PublisherCalls>();
  CapturedLog log;
  Forwarder forwarder = recordingForwarder(calls, log.Logger(Level::kInfo));
  EXPECT_EQ(forwarder.NextTick(), kStart + 30s);
  forwarder.Tick({}, kStart + 30s);
  EXPECT_EQ(forwarder.NextTick(), Forwarder::TimePoint::max());
  calls->published.clear();
  forwarder.Forward({}, {{"PAPP", "00450"}}, kStart + 40s);
  EXPECT_THAT(calls->availability, ElementsAre("offline", "online"));
  EXPECT_THAT(calls->published, ElementsAre(Pair("tavrin/wattlark/abc/ap", "00450")));
  EXPECT_EQ(forwarder.NextTick(), kStart + 70s);
}

}  // namespace
}  // namespace wattlark::application
