// The whole job on the built binary: meter frames in, retained MQTT messages
// out, against a real mosquitto on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/broker_test.hpp"
#include "support/json_reader.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_subscriber.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/retained.hpp"
#include "support/service.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/tic_frames.hpp"

namespace wattlark {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testing::BaseContractFrame;
using testing::ServiceArgs;

constexpr const char* kDevice = "e2e";
const testing::ServiceTopics kTopics(kDevice);
const std::string& kDiscoveryTopic = kTopics.discovery;
const std::string& kAvailable = kTopics.available;
const std::string& kBase = kTopics.base;
const std::string& kIntensity = kTopics.intensity;
const std::string& kPower = kTopics.power;

class Forwarding : public BrokerTest {};

TEST_F(Forwarding, CaptureRunLeavesTheDocumentOfflineAndTheLastValuesRetained) {
  testing::TempDir dir;
  const std::string capture = dir.Write(
      "capture.tic", BaseContractFrame("012345678", "002", "00450").substr(5) +  // mid-frame start
                         BaseContractFrame("012345678", "002", "00450") +
                         BaseContractFrame("012345679", "003", "00690") +
                         BaseContractFrame("012345680", "001", "00230") + "\x02\nBASE 0");
  testing::Subprocess run(ServiceArgs(Url(), capture, kDevice));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_EQ(status->code, 0) << run.Stderr();
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("level=ERROR msg=\"mqtt")));

  auto retained = testing::Retained(Port(), 5);
  ASSERT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();
  auto& byTopic = *retained;
  EXPECT_EQ(byTopic[kAvailable], "offline");
  EXPECT_EQ(byTopic[kBase], "012345680");
  EXPECT_EQ(byTopic[kIntensity], "001");
  EXPECT_EQ(byTopic[kPower], "00230");
  EXPECT_THAT(byTopic[kDiscoveryTopic],
              StartsWith(R"({"availability_topic":"tavrin/wattlark/e2e/available","qos":2,)"));
}

TEST_F(Forwarding, PacedRunPublishesDiscoveryOnlineThenOnlyChangesAndOfflineOnSigterm) {
  auto subscriber = testing::TestSubscriber::Start(Port(), "#");
  ASSERT_TRUE(subscriber) << subscriber.error().Text();
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  testing::Subprocess run(ServiceArgs(Url(), pty.SlavePath(), kDevice));
  ASSERT_TRUE(run.WaitForStderrText("msg=\"connection established\"", 10s)) << run.Stderr();
  // The connection's own messages are queued just after that line: a frame
  // forwarded in between would rightly go out before them. Wait until they
  // have arrived.
  auto connected = subscriber->Receive(2);
  ASSERT_TRUE(connected) << connected.error().Text() << "\n" << run.Stderr();

  ASSERT_TRUE(pty.Write(BaseContractFrame("012345678", "002", "00450")));
  ASSERT_TRUE(pty.Write(BaseContractFrame("012345678", "002", "00460")));  // PAPP changes
  ASSERT_TRUE(pty.Write(BaseContractFrame("012345678", "002", "00460")));  // nothing changes
  ASSERT_TRUE(pty.Write(BaseContractFrame("012345678", "003", "00460")));  // IINST changes
  // The reader logs a frame before the run loop forwards it: wait for the last
  // update itself, or SIGTERM could beat it (a frame read as the service stops
  // is not forwarded).
  ASSERT_TRUE(run.WaitForStderrText("msg=\"publishing update\" name=IINST value=003", 10s))
      << run.Stderr();
  run.Signal(SIGTERM);
  const auto status = run.Wait(20s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_EQ(status->code, 0) << run.Stderr();

  auto received = subscriber->Receive(6);
  ASSERT_TRUE(received) << received.error().Text() << "\n" << run.Stderr();
  received->insert(received->begin(), connected->begin(), connected->end());
  std::vector<std::string> sequence;
  for (const auto& message : *received) {
    sequence.push_back(message.topic == kDiscoveryTopic ? message.topic
                                                        : message.topic + " " + message.payload);
  }
  EXPECT_THAT(sequence,
              ElementsAre(kDiscoveryTopic, std::string(kAvailable) + " online",
                          std::string(kBase) + " 012345678", std::string(kIntensity) + " 002",
                          std::string(kPower) + " 00450", std::string(kPower) + " 00460",
                          std::string(kIntensity) + " 003", std::string(kAvailable) + " offline"));
  EXPECT_THAT(run.Stderr(), HasSubstr("msg=\"context done\""));
}

// Home Assistant ignores a device id with other characters than ASCII
// letters, digits, "_" and "-" (or one "/" between two such parts): the
// service says so once, right after the "configuration" line, and publishes
// as usual for other subscribers.
TEST_F(Forwarding, DeviceIdThatHomeAssistantIgnoresIsWarnedAboutAndStillPublished) {
  struct Case {
    std::string id;
    std::string warning;  // the second line after its time, empty for none
  };
  const Case cases[] = {
      {"linky.1",
       "level=WARN msg=\"Home Assistant will ignore the discovery document\" deviceid=linky.1 "
       "character=\".\" allowed=\"A-Z a-z 0-9 _ -\"\n"},
      {"kitchen meter",
       "level=WARN msg=\"Home Assistant will ignore the discovery document\" "
       "deviceid=\"kitchen meter\" character=\" \" allowed=\"A-Z a-z 0-9 _ -\"\n"},
      {"Linky_1-a", ""},
      {"kitchen/meter", ""},
  };
  testing::TempDir dir;
  const std::string capture =
      dir.Write("capture.tic", BaseContractFrame("012345678", "002", "00450"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    testing::Subprocess run(ServiceArgs(Url(), capture, c.id));
    const auto status = run.Wait(30s);
    ASSERT_TRUE(status) << run.Stderr();
    EXPECT_EQ(status->code, 0) << run.Stderr();
    const std::string err = run.Stderr();
    std::vector<std::string> lines;  // after the time
    std::istringstream log(err);
    for (std::string line; std::getline(log, line);)
      lines.push_back(line.substr(line.find(' ') + 1) + "\n");
    ASSERT_GE(lines.size(), 2u) << err;
    EXPECT_THAT(lines[0], StartsWith("level=INFO msg=configuration ")) << err;
    if (c.warning.empty()) {
      EXPECT_THAT(err, Not(HasSubstr("level=WARN"))) << err;
    } else {
      EXPECT_EQ(lines[1], c.warning) << err;
      EXPECT_EQ(std::ranges::count_if(
                    lines, [](const std::string& line) { return line.starts_with("level=WARN"); }),
                1)
          << err;
    }

    auto subscriber = testing::TestSubscriber::Start(Port(), "tavrin/wattlark/" + c.id + "/ap");
    ASSERT_TRUE(subscriber) << subscriber.error().Text();
    auto retained = subscriber->Receive(1);
    ASSERT_TRUE(retained) << retained.error().Text() << "\n" << err;
    EXPECT_EQ(retained->front().payload, "00450");
  }
}

TEST_F(Forwarding, BrokerDownAtStartReceivesTheQueuedValuesOnceUp) {
  broker_->Kill();
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  testing::Subprocess run(ServiceArgs(Url(), pty.SlavePath(), kDevice));
  ASSERT_TRUE(run.WaitForStderrText("msg=\"connection error\"", 10s)) << run.Stderr();
  ASSERT_TRUE(pty.Write(BaseContractFrame("012345678", "002", "00450")));
  ASSERT_TRUE(run.WaitForStderrText("name=PAPP value=00450", 10s)) << run.Stderr();

  ASSERT_EQ(broker_->Restart(), std::nullopt);
  auto subscriber = testing::TestSubscriber::Start(Port(), "tavrin/#");
  ASSERT_TRUE(subscriber) << subscriber.error().Text();
  // The next attempt comes after the 10 s retry delay.
  ASSERT_TRUE(run.WaitForStderrText("msg=\"connection established\"", 25s)) << run.Stderr();
  auto received = subscriber->Receive(4, 10s);
  ASSERT_TRUE(received) << received.error().Text() << "\n" << run.Stderr();
  std::vector<std::string> sequence;
  for (const auto& message : *received)
    sequence.push_back(message.topic + " " + message.payload);
  // Values queued during the outage go out before the connection's own messages.
  EXPECT_THAT(sequence,
              ElementsAre(std::string(kBase) + " 012345678", std::string(kIntensity) + " 002",
                          std::string(kPower) + " 00450", std::string(kAvailable) + " online"));
}

// Home Assistant keys sensors on their unique ids across all devices: two
// meters on one broker must not share one.
TEST_F(Forwarding, TwoDevicesOnOneBrokerAnnounceDistinctSensorIds) {
  testing::TempDir dir;
  const std::string capture =
      dir.Write("capture.tic", BaseContractFrame("012345678", "002", "00450"));
  const std::vector<std::string> devices = {"kitchen", "garage"};
  for (const std::string& device : devices) {
    testing::Subprocess run(ServiceArgs(Url(), capture, device));
    const auto status = run.Wait(30s);
    ASSERT_TRUE(status) << run.Stderr();
    ASSERT_EQ(status->code, 0) << run.Stderr();
  }

  auto retained = testing::Retained(Port(), 10);
  ASSERT_TRUE(retained) << retained.error().Text();
  std::set<std::string> uniqueIds;
  for (const std::string& device : devices) {
    const std::string& document = (*retained)[testing::ServiceTopics(device).discovery];
    const testing::JsonRead read = testing::ReadJson(document, true);
    ASSERT_TRUE(read.ok) << read.error << "\n" << document;
    const testing::JsonValue* components = read.value.Find("cmps");
    ASSERT_NE(components, nullptr) << document;
    ASSERT_EQ(components->members.size(), 3u) << document;
    for (const testing::JsonMember& component : components->members) {
      const testing::JsonValue* uniqueId = component.value.Find("unique_id");
      ASSERT_NE(uniqueId, nullptr) << document;
      EXPECT_EQ(uniqueId->text, component.name);
      EXPECT_TRUE(uniqueId->text.starts_with(device + "_")) << uniqueId->text;
      uniqueIds.insert(uniqueId->text);
    }
  }
  EXPECT_EQ(uniqueIds.size(), 6u);
}

}  // namespace
}  // namespace wattlark
