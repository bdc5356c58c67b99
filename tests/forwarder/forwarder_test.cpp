/*
 * Checks how meter frames become MQTT messages, without a broker. Prepare is tested alone for its
 * topics and connection messages; its topic map then feeds a Forwarder that publishes through a
 * recording fake. The fake's state sits in a PublisherCalls that the test holds too, so a test
 * sets failures there before a call and reads back what was published after it. Captured logs show
 * the rest: updates and skips go to the forwarder's own logger, failed publishes to the
 * process-wide default one.
 */
#include "forwarder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/default_logger.hpp"
#include "support/captured_log.hpp"

namespace wattlark {
namespace {

using platform::CapturedLog;
using platform::Level;
using platform::StringMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Everything after "time=... " of a text line, so expectations need no clock.
std::string afterTime(const std::string& line) {
  // With no space in the line, find returns npos, npos + 1 wraps to 0 and the whole line comes
  // back.
  return line.substr(line.find(' ') + 1);
}

// The lines keep their trailing newline, which is why the expected strings end in \n.
std::vector<std::string> linesAfterTime(const CapturedLog& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines())
    lines.push_back(afterTime(line));
  return lines;
}

// What the fake publisher was asked to do, shared with the test.
struct PublisherCalls {
  // Accepted messages only, in call order; a refused one leaves no trace here.
  std::vector<std::pair<std::string, std::string>> published;  // topic, payload
  // Topics for which Publish returns an error until the test removes them.
  std::set<std::string> failingTopics;
  // Handed back by each Disconnect; nullopt means success.
  std::optional<Error> disconnectResult;
  int disconnects = 0;
};

// The forwarder owns its publisher through a unique_ptr, so the test could not look inside it
// afterwards. The shared PublisherCalls gives both sides the same record.
class RecordingPublisher : public UpdatePublisher {
 public:
  explicit RecordingPublisher(std::shared_ptr<PublisherCalls> calls) : calls_(std::move(calls)) {}

  std::optional<Error> Publish(const std::stop_token&, std::string_view topic,
                               std::string_view payload) override {
    if (calls_->failingTopics.contains(std::string(topic))) return Error("queue refused");
    // The pair builds its own strings from the views, so the record stays valid once the caller's
    // buffers are gone.
    calls_->published.emplace_back(topic, payload);
    return std::nullopt;
  }

  std::optional<Error> Disconnect(const std::stop_token&) override {
    ++calls_->disconnects;
    return calls_->disconnectResult;
  }

 private:
  std::shared_ptr<PublisherCalls> calls_;
};

// DiscoveryText must be the same bytes as the serialized Discovery, and the connection messages
// have a fixed order: the discovery document first, then "online".
TEST(Prepare, BuildsTheTopicMapAndTheConnectionMessages) {
  Result<Prepared> prepared = Prepare("1.0.0", "abc");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();

  EXPECT_EQ(prepared->DiscoveryTopic, "homeassistant/device/abc/config");
  EXPECT_EQ(prepared->DiscoveryText, prepared->Discovery.JSON().value());
  EXPECT_THAT(prepared->Topics, ElementsAre(Pair("BASE", "tavrin/wattlark/abc/base"),
                                            Pair("IINST", "tavrin/wattlark/abc/intensity"),
                                            Pair("PAPP", "tavrin/wattlark/abc/ap")));

  const auto onConnect = prepared->OnConnect();
  ASSERT_EQ(onConnect.size(), 2u);
  EXPECT_EQ(onConnect[0].Topic, "homeassistant/device/abc/config");
  EXPECT_EQ(onConnect[0].Payload, prepared->DiscoveryText);
  EXPECT_EQ(onConnect[1].Topic, "tavrin/wattlark/abc/available");
  EXPECT_EQ(onConnect[1].Payload, "online");
  const auto onDisconnect = prepared->OnDisconnect();
  ASSERT_EQ(onDisconnect.size(), 1u);
  EXPECT_EQ(onDisconnect[0].Topic, "tavrin/wattlark/abc/available");
  EXPECT_EQ(onDisconnect[0].Payload, "offline");
}

// A forwarder for device "abc" over a recording publisher. Its own logger and
// the process-wide default logger write to separate captures, so each test
// also shows which of the two a line went through.
class ForwarderTest : public ::testing::Test {
 protected:
  // The old default logger is saved in the initializer list, before the body replaces it. The
  // destructor puts it back while defaultLog_ still exists, so later tests don't log into a
  // destroyed capture.
  ForwarderTest() : previousDefault_(platform::DefaultLogger()) {
    platform::SetDefaultLogger(defaultLog_.TextLogger(Level::kDebug));
  }
  ~ForwarderTest() override { platform::SetDefaultLogger(previousDefault_); }

  void forward(const StringMap& frame) { forwarder_.Forward(context_, frame); }

  // Declaration order matters from here on: forwarder_ is built from calls_ and log_, and context_
  // from stop_, so each must come after what it uses.
  std::shared_ptr<PublisherCalls> calls_ = std::make_shared<PublisherCalls>();
  CapturedLog log_;
  CapturedLog defaultLog_;
  std::stop_source stop_;
  std::stop_token context_ = stop_.get_token();
  Forwarder forwarder_{Prepare("1.0.0", "abc").value().Topics, log_.TextLogger(Level::kDebug),
                       std::make_unique<RecordingPublisher>(calls_)};

 private:
  platform::Logger previousDefault_;
};

// Ten labels, of which only BASE, IINST and PAPP have a topic in the prepared map.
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
  EXPECT_THAT(linesAfterTime(log_),
              ElementsAre("level=DEBUG msg=\"publishing update\" name=BASE value=002563451\n",
                          "level=DEBUG msg=\"publishing update\" name=IINST value=002\n",
                          "level=DEBUG msg=\"publishing update\" name=PAPP value=00450\n"));
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

TEST_F(ForwarderTest, UnchangedValuesAreSkippedWithADebugLine) {
  forward(kFrame);
  forward(kFrame);
  EXPECT_EQ(calls_->published.size(), 3u);
  const auto lines = linesAfterTime(log_);
  ASSERT_EQ(lines.size(), 6u);
  // The first frame logged three updates, so the second frame's lines start at index 3.
  EXPECT_THAT(std::vector(lines.begin() + 3, lines.end()),
              ElementsAre("level=DEBUG msg=\"skipping unchanged\" name=BASE value=002563451\n",
                          "level=DEBUG msg=\"skipping unchanged\" name=IINST value=002\n",
                          "level=DEBUG msg=\"skipping unchanged\" name=PAPP value=00450\n"));
}

// Six frames give five publishes: only the fifth repeats the last published value of its label.
// The comparison is on text, so "0450" after "00450" counts as a change.
TEST_F(ForwarderTest, ComparesWithTheLastPublishedValueOfEachLabel) {
  forward({{"PAPP", "00450"}});
  forward({{"PAPP", "00460"}});
  forward({{"PAPP", "00450"}});  // back to an earlier value: still a change
  forward({{"IINST", "002"}});   // no PAPP: its entry stays
  forward({{"PAPP", "00450"}});
  forward({{"PAPP", "0450"}});  // same number, other bytes
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/ap", "00450"),
                                             Pair("tavrin/wattlark/abc/ap", "00460"),
                                             Pair("tavrin/wattlark/abc/ap", "00450"),
                                             Pair("tavrin/wattlark/abc/intensity", "002"),
                                             Pair("tavrin/wattlark/abc/ap", "0450")));
  // Each frame holds one label and logs one line, so index 4 belongs to the fifth frame.
  EXPECT_EQ(afterTime(log_.Lines().at(4)),
            "level=DEBUG msg=\"skipping unchanged\" name=PAPP value=00450\n");
}

TEST_F(ForwarderTest, EmptyFramePublishesAndLogsNothing) {
  forward({});
  EXPECT_THAT(calls_->published, IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

// A value counts as published only once the publisher accepts it. Were the refused "002"
// remembered, the second, identical frame would skip IINST and the value would be lost until it
// changed.
TEST_F(ForwarderTest, FailedPublishIsLoggedAndRetriedWithTheSameValue) {
  calls_->failingTopics.insert("tavrin/wattlark/abc/intensity");
  const StringMap frame{{"BASE", "002563451"}, {"IINST", "002"}, {"PAPP", "00450"}};
  forward(frame);
  // The failure does not stop the labels after it.
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/base", "002563451"),
                                             Pair("tavrin/wattlark/abc/ap", "00450")));
  EXPECT_THAT(linesAfterTime(defaultLog_),
              ElementsAre("level=ERROR msg=\"mqtt publish error\" name=IINST value=002 "
                          "error=\"queue refused\"\n"));

  calls_->failingTopics.clear();
  forward(frame);
  EXPECT_THAT(calls_->published, ElementsAre(Pair("tavrin/wattlark/abc/base", "002563451"),
                                             Pair("tavrin/wattlark/abc/ap", "00450"),
                                             Pair("tavrin/wattlark/abc/intensity", "002")));
  // The first frame logs three update lines, the refused IINST included. The second logs a skip
  // for BASE at index 3, then this retry at index 4.
  EXPECT_EQ(afterTime(log_.Lines().at(4)),
            "level=DEBUG msg=\"publishing update\" name=IINST value=002\n");
  // Still the one error of the first frame: the retry added none.
  EXPECT_EQ(defaultLog_.Lines().size(), 1u);
}

TEST_F(ForwarderTest, LabelsMatchCatalogueNamesExactly) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL as a fifth character; a plain literal would end there and match
  // PAPP.
  forward({{"papp", "00450"},
           {"Papp", "00450"},
           {"PAPP ", "00450"},
           {" PAPP", "00450"},
           {"PAPP\0"s, "00450"},
           {"IINST\t", "002"}});
  EXPECT_THAT(calls_->published, IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Only the kContextCanceled error itself, returned unwrapped, is kept quiet; matching its text or
// wrapping it is not enough.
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
  // The token is already stopped for every case, so a stopped context alone must not silence the
  // other errors.
  stop_.request_stop();
  for (const Case& c : cases) {
    CapturedLog log;
    auto calls = std::make_shared<PublisherCalls>();
    calls->disconnectResult = c.result;
    // A fresh forwarder and log for each case; the topic map can be empty because no frame is
    // forwarded.
    Forwarder forwarder({}, log.TextLogger(Level::kDebug),
                        std::make_unique<RecordingPublisher>(calls));
    forwarder.Disconnect(context_);
    EXPECT_EQ(calls->disconnects, 1);
    EXPECT_EQ(linesAfterTime(log), c.lines);
  }
  // Disconnect errors go to the forwarder's own logger, unlike failed publishes.
  EXPECT_THAT(defaultLog_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace wattlark
