// Every contract and three phases on the built binary and a real mosquitto:
// the bundled captures replayed, what a broker keeps of each, and the Base
// meter's traffic exactly as it always was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/broker_test.hpp"
#include "homeassistant/json_writer.hpp"
#include "homeassistant/settings.hpp"
#include "platform/error.hpp"
#include "support/json_reader.hpp"
#include "support/meter_frames.hpp"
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

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testing::ReceivedMessage;
using testing::ServiceArgs;
using testing::TicFrame;

const std::string kSamples = WATTLARK_SAMPLES_DIR;

std::string topic(const std::string& device, const std::string& id) {
  return "tavrin/wattlark/" + device + "/" + id;
}

// The service's own document for `device`, byte for byte as it always was.
std::string ownDocument(const std::string& device) {
  std::string url;
  homeassistant::AppendJsonString(url, homeassistant::kSupportUrl);
  const std::string t = "tavrin/wattlark/" + device;
  return R"({"availability_topic":")" + t + R"(/available","qos":2,"dev":{"ids":[")" + device +
         R"("],"mf":"Tavrin","name":"Watt Lark","sw":"1.0.0"},"o":{"name":"wattlark","sw":"1.0.0","url":)" +
         url + R"(},"cmps":{")" + device +
         R"(_ap":{"p":"sensor","device_class":"apparent_power","state_class":"measurement","unique_id":")" +
         device + R"(_ap","name":"Puissance apparente","state_topic":")" + t +
         R"(/ap","unit_of_meas":"VA","icon":"mdi:home-lightning-bolt"},")" + device +
         R"(_base":{"p":"sensor","device_class":"energy","state_class":"total_increasing","unique_id":")" +
         device + R"(_base","name":"Index option Base","state_topic":")" + t +
         R"(/base","unit_of_meas":"Wh","icon":"mdi:meter-electric"},")" + device +
         R"(_intensity":{"p":"sensor","device_class":"current","state_class":"measurement","unique_id":")" +
         device + R"(_intensity","name":"Intensité Instantanée","state_topic":")" + t +
         R"(/intensity","unit_of_meas":"A","icon":"mdi:transmission-tower-export"}}})";
}

// What a broker keeps of a run: every retained message but the second
// discovery document, and the ids (after "DEVICE_") of that document's
// components.
struct Kept {
  std::map<std::string, std::string> messages;
  std::set<std::string> announced;
};

// Waits for the `count` messages beside the second document of `device`.
Result<Kept> KeptByBroker(std::uint16_t port, std::size_t count, const std::string& device) {
  auto retained = testing::Retained(port, count + 1);
  if (!retained) return Fail(retained.error());
  Kept kept{.messages = std::move(*retained), .announced = {}};
  const std::string topic = "homeassistant/device/" + device + "_meter/config";
  const std::string document = kept.messages[topic];
  kept.messages.erase(topic);
  const testing::JsonRead read = testing::ReadJson(document, /*compact=*/true);
  if (!read.ok) return Fail(Error("second document: " + read.error + ": " + document));
  for (const testing::JsonMember& component : read.value.Find("cmps")->members)
    kept.announced.insert(component.name.substr(device.size() + 1));
  return kept;
}

class Contracts : public BrokerTest {};

// Each bundled capture, replayed from its file: the broker keeps the last
// value of every sensor of the meter's contract and phases, the service's own
// document as it always was, and a second document that announces exactly
// those sensors under the same device. The Base meter's are the five topics
// the service always left.
TEST_F(Contracts, EachCaptureLeavesItsValuesAndBothDocumentsRetained) {
  struct Case {
    std::string sample;
    // Label to sensor id, of the sensors beyond the service's own three.
    std::map<std::string, std::string> sensors;
    std::map<std::string, std::string> defaults;  // sensors the last frame lacks: their value
  };
  const Case cases[] = {
      {"base", {}, {}},
      {"hc",
       {{"HCHC", "hchc"}, {"HCHP", "hchp"}, {"PTEC", "ptec"}, {"ADPS", "adps"}},
       {{"ADPS", "0"}}},
      {"ejp",
       {{"EJPHN", "ejphn"},
        {"EJPHPM", "ejphpm"},
        {"PTEC", "ptec"},
        {"PEJP", "pejp"},
        {"ADPS", "adps"}},
       {{"ADPS", "0"}, {"PEJP", "--"}}},
      {"tempo",
       {{"BBRHCJB", "bbrhcjb"},
        {"BBRHPJB", "bbrhpjb"},
        {"BBRHCJW", "bbrhcjw"},
        {"BBRHPJW", "bbrhpjw"},
        {"BBRHCJR", "bbrhcjr"},
        {"BBRHPJR", "bbrhpjr"},
        {"PTEC", "ptec"},
        {"DEMAIN", "demain"},
        {"ADPS", "adps"}},
       {{"ADPS", "0"}}},
      {"three-phase",
       {{"IINST1", "iinst1"}, {"IINST2", "iinst2"}, {"IINST3", "iinst3"}, {"PMAX", "pmax"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    auto broker = testing::Mosquitto::Start();
    ASSERT_TRUE(broker) << broker.error().Text();
    const std::string device = c.sample;
    const std::string capture = kSamples + "/linky-" + c.sample + ".tic";
    testing::Subprocess run(
        ServiceArgs(testing::MqttUrl(broker->Port()), capture, device, /*verbose=*/false));
    const auto status = run.Wait(30s);
    ASSERT_TRUE(status) << run.Stderr();
    ASSERT_EQ(status->code, 0) << run.Stderr();
    EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr("level=WARN"))) << run.Stderr();

    // What the capture's checked frames say, last frame last.
    std::map<std::string, std::string> expected{
        {"homeassistant/device/" + device + "/config", ownDocument(device)},
        {topic(device, "available"), "offline"}};
    std::map<std::string, std::string> ids{
        {"BASE", "base"}, {"IINST", "intensity"}, {"PAPP", "ap"}};
    ids.insert(c.sensors.begin(), c.sensors.end());
    for (const auto& frame : testing::CheckedFrames(testing::FileBytes(capture))) {
      for (const auto& [label, value] : frame) {
        if (ids.contains(label)) expected[topic(device, ids.at(label))] = value;
      }
    }
    for (const auto& [label, value] : c.defaults)
      expected[topic(device, ids.at(label))] = value;
    const std::string meterDocument = "homeassistant/device/" + device + "_meter/config";
    const std::size_t count = expected.size() + (c.sensors.empty() ? 0 : 1);

    auto retained = testing::Retained(broker->Port(), count);
    ASSERT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();
    // And nothing more.
    auto subscriber = testing::TestSubscriber::Start(broker->Port(), "#");
    ASSERT_TRUE(subscriber) << subscriber.error().Text();
    ASSERT_TRUE(subscriber->Receive(count));
    EXPECT_FALSE(subscriber->Receive(1, 300ms));
    std::map<std::string, std::string> mine = *retained;
    const std::string document = mine[meterDocument];
    mine.erase(meterDocument);
    EXPECT_EQ(mine, expected);
    if (c.sensors.empty()) {
      EXPECT_EQ(document, "");
      continue;
    }

    const testing::JsonRead read = testing::ReadJson(document, /*compact=*/true);
    ASSERT_TRUE(read.ok) << read.error << "\n" << document;
    const testing::JsonRead own = testing::ReadJson(ownDocument(device), true);
    ASSERT_TRUE(own.ok) << own.error;
    for (const char* shared : {"availability_topic", "qos"}) {
      EXPECT_EQ(read.value.Find(shared)->text, own.value.Find(shared)->text) << shared;
    }
    for (const char* shared : {"mf", "name", "sw"}) {
      EXPECT_EQ(read.value.Find("dev")->Find(shared)->text,
                own.value.Find("dev")->Find(shared)->text)
          << shared;
    }
    EXPECT_EQ(read.value.Find("dev")->Find("ids")->items.at(0).text, device);
    std::set<std::string> announced;
    for (const testing::JsonMember& component : read.value.Find("cmps")->members) {
      announced.insert(component.name);
      EXPECT_EQ(component.value.Find("unique_id")->text, component.name);
      const std::string id = component.name.substr(device.size() + 1);
      EXPECT_EQ(component.value.Find("state_topic")->text, topic(device, id));
    }
    std::set<std::string> sensors;
    for (const auto& [label, id] : c.sensors)
      sensors.insert(device + "_" + id);
    EXPECT_EQ(announced, sensors);
  }
}

// Everything a subscriber to every topic receives from a Base single-phase
// meter, in order, retain flags included: the service's own document,
// "online", each changed value of BASE, IINST and PAPP frame by frame, and
// "offline"; nothing more, and nothing else.
TEST_F(Contracts, TheBaseMetersTrafficIsWhatItAlwaysWas) {
  const std::string device = "base";
  const std::string capture = testing::FileBytes(kSamples + "/linky-base.tic");
  std::vector<ReceivedMessage> expected{
      {"homeassistant/device/base/config", ownDocument(device), true},
      {topic(device, "available"), "online", true}};
  std::map<std::string, std::string> last;
  for (const auto& frame : testing::CheckedFrames(capture)) {
    for (const auto& [label, id] : std::vector<std::pair<std::string, std::string>>{
             {"BASE", "base"}, {"IINST", "intensity"}, {"PAPP", "ap"}}) {
      const auto value = frame.find(label);
      if (value == frame.end() || last[label] == value->second) continue;
      last[label] = value->second;
      expected.push_back({topic(device, id), value->second, true});
    }
  }

  auto subscriber = testing::TestSubscriber::Start(Port(), "#");
  ASSERT_TRUE(subscriber) << subscriber.error().Text();
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  testing::Subprocess run(ServiceArgs(Url(), pty.SlavePath(), device, /*verbose=*/false));
  auto received = subscriber->Receive(2);
  ASSERT_TRUE(received) << received.error().Text() << "\n" << run.Stderr();
  // The whole capture at once, once the connection's own messages are out:
  // the values then follow them in the order they were read.
  ASSERT_TRUE(pty.Write(capture));
  auto values = subscriber->Receive(expected.size() - 2, 30s);
  ASSERT_TRUE(values) << values.error().Text() << "\n" << run.Stderr();
  received->insert(received->end(), values->begin(), values->end());
  run.Signal(SIGTERM);
  const auto status = run.Wait(20s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_EQ(status->code, 0) << run.Stderr();
  auto offline = subscriber->Receive(1);
  ASSERT_TRUE(offline) << offline.error().Text() << "\n" << run.Stderr();
  received->push_back(offline->front());
  expected.push_back({topic(device, "available"), "offline", true});

  EXPECT_THAT(*received, ElementsAreArray(expected));
  // Nothing after "offline".
  EXPECT_FALSE(subscriber->Receive(1, 500ms));
}

// A meter in standard mode, three phases, Tempo and a producer's sensors, from
// a capture: the service's own three sensors from its labels, the second
// document with what it has shown, each value as its sensor reads it, and not
// a word above INFO.
TEST_F(Contracts, AStandardCaptureLeavesItsValuesAndBothDocumentsRetained) {
  using testing::DataSets;
  using testing::With;
  DataSets meter = testing::kStandardThreePhaseMeter;
  for (const auto& [label, value] : testing::kStandardTempoMeter)
    meter = With(meter, label, value);
  meter = With(With(With(meter, "EAIT", "000045678"), "SINSTI", "01250"), "SMAXIN", "02900");
  const std::map<std::string, std::string> timestamps{
      {"DATE", "E261218111500"},    {"SMAXSN", "E261218063000"},  {"SMAXSN1", "E261218063000"},
      {"SMAXSN2", "E261218071200"}, {"SMAXSN3", "E261218063000"}, {"SMAXSN-1", "E261217190400"},
      {"SMAXIN", "E261218130000"},  {"UMOY1", "E261218111000"}};
  // Tomorrow's colour comes in the second frame, with more power drawn.
  const std::string capture =
      testing::StandardTicFrame(meter, timestamps) +
      testing::StandardTicFrame(
          With(With(With(meter, "STGE", "0D3A0001"), "SINSTS", "01050"), "EAST", "012345680"),
          timestamps);
  testing::TempDir dir;
  const std::string path = dir.Write("standard.tic", capture).string();

  auto broker = testing::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  const std::string device = "standard";
  testing::Subprocess run(
      ServiceArgs(testing::MqttUrl(broker->Port()), path, device, /*verbose=*/false));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status) << run.Stderr();
  ASSERT_EQ(status->code, 0) << run.Stderr();
  EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr("level=WARN"))) << run.Stderr();
  // The end of the file is the one ERROR a capture that holds whole frames ends with.
  EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr("msg=\"data set error\""))) << run.Stderr();
  EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr("msg=\"frame error\""))) << run.Stderr();

  std::map<std::string, std::string> expected{
      {"homeassistant/device/" + device + "/config", ownDocument(device)},
      {topic(device, "available"), "offline"},
      {topic(device, "base"), "012345680"},
      {topic(device, "intensity"), "004"},
      {topic(device, "ap"), "01050"},
      {topic(device, "urms1"), "232"},
      {topic(device, "urms2"), "229"},
      {topic(device, "urms3"), "235"},
      {topic(device, "irms2"), "002"},
      {topic(device, "irms3"), "007"},
      {topic(device, "sinsts1"), "00920"},
      {topic(device, "sinsts2"), "00460"},
      {topic(device, "sinsts3"), "01610"},
      {topic(device, "pref"), "06"},
      {topic(device, "pcoup"), "06"},
      {topic(device, "ntarf"), "02"},
      {topic(device, "ltarf"), "HP  BLEU"},
      {topic(device, "ngtf"), "TEMPO"},
      {topic(device, "aujourdhui"), "BLEU"},
      {topic(device, "demain"), "ROUG"},
      {topic(device, "easf01"), "004567890"},
      {topic(device, "easf02"), "007777788"},
      {topic(device, "easf03"), "000123456"},
      {topic(device, "easd01"), "004567890"},
      {topic(device, "easd02"), "007777788"},
      {topic(device, "eait"), "000045678"},
      {topic(device, "sinsti"), "01250"}};
  auto kept = KeptByBroker(broker->Port(), expected.size(), device);
  ASSERT_TRUE(kept) << kept.error().Text() << "\n" << run.Stderr();
  EXPECT_EQ(kept->messages, expected);
  std::set<std::string> sensors;
  for (const auto& [name, value] : expected) {
    const std::string id = name.substr(name.rfind('/') + 1);
    if (name.starts_with("tavrin/") && id != "available" && id != "base" && id != "intensity" &&
        id != "ap") {
      sensors.insert(id);
    }
  }
  EXPECT_EQ(kept->announced, sensors);
}

// Each bundled standard-mode capture, replayed from its file: the service's
// own three sensors from EAST, IRMS1 and SINSTS, the second document with the
// sensors of the meter's contract, phases and production, each retained value
// as its sensor reads it, and no word above INFO but the cut frame at the
// start and the end of the file.
TEST_F(Contracts, EachStandardSampleLeavesItsValuesAndBothDocumentsRetained) {
  struct Case {
    std::string sample;
    std::vector<std::string> extras;  // labels beyond the service's own three
    bool tempo = false;
  };
  const std::vector<std::string> every{"URMS1", "PREF", "PCOUP", "NTARF", "LTARF", "NGTF"};
  const auto with = [&](std::vector<std::string> labels) {
    labels.insert(labels.end(), every.begin(), every.end());
    return labels;
  };
  const Case cases[] = {
      {"standard-base", with({"EASF01", "EASD01"})},
      {"standard-hc", with({"EASF01", "EASF02", "EASD01", "EASD02"})},
      {"standard-tempo",
       with({"EASF01", "EASF02", "EASF03", "EASF04", "EASF05", "EASF06", "EASD01", "EASD02"}),
       true},
      {"standard-three-phase", with({"EASF01", "EASD01", "IRMS2", "IRMS3", "URMS2", "URMS3",
                                     "SINSTS1", "SINSTS2", "SINSTS3"})},
      {"standard-producer", with({"EASF01", "EASD01", "EAIT", "SINSTI"})},
  };
  const std::map<std::string, std::string> own{
      {"EAST", "base"}, {"IRMS1", "intensity"}, {"SINSTS", "ap"}};
  const auto trimmed = [](std::string text) {
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    auto broker = testing::Mosquitto::Start();
    ASSERT_TRUE(broker) << broker.error().Text();
    const std::string device = "meter";
    const std::string capture = kSamples + "/linky-" + c.sample + ".tic";
    testing::Subprocess run(
        ServiceArgs(testing::MqttUrl(broker->Port()), capture, device, /*verbose=*/false));
    const auto status = run.Wait(30s);
    ASSERT_TRUE(status) << run.Stderr();
    ASSERT_EQ(status->code, 0) << run.Stderr();
    const std::string err = run.Stderr();
    EXPECT_THAT(err, HasSubstr("level=INFO msg=\"meter mode\" linky.mode=standard\n"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("level=WARN"))) << err;
    EXPECT_THAT(err, ::testing::Not(HasSubstr("msg=\"data set error\""))) << err;

    std::map<std::string, std::string> last;
    for (const auto& frame : testing::CheckedFrames(testing::FileBytes(capture)))
      for (const auto& [label, value] : frame)
        last[label] = value;
    std::map<std::string, std::string> expected{
        {"homeassistant/device/" + device + "/config", ownDocument(device)},
        {topic(device, "available"), "offline"}};
    for (const auto& [label, id] : own)
      expected[topic(device, id)] = last.at(label);
    std::set<std::string> sensors;
    for (const std::string& label : c.extras) {
      std::string id = label;
      std::ranges::transform(id, id.begin(), [](unsigned char ch) { return std::tolower(ch); });
      sensors.insert(id);
      const bool name = label == "LTARF" || label == "NGTF";
      expected[topic(device, id)] = name ? trimmed(last.at(label)) : last.at(label);
    }
    if (c.tempo) {
      const std::array<std::string, 4> colours{"----", "BLEU", "BLAN", "ROUG"};
      const unsigned long stge = std::stoul(last.at("STGE"), nullptr, 16);
      expected[topic(device, "aujourdhui")] = colours.at((stge >> 24) & 3);
      expected[topic(device, "demain")] = colours.at((stge >> 26) & 3);
      sensors.insert("aujourdhui");
      sensors.insert("demain");
    }
    auto kept = KeptByBroker(broker->Port(), expected.size(), device);
    ASSERT_TRUE(kept) << kept.error().Text() << "\n" << err;
    EXPECT_EQ(kept->messages, expected);
    EXPECT_EQ(kept->announced, sensors);
  }
}

// What the checksum let through, and what a meter that overruns its
// subscribed current sends, through a real line.
TEST_F(Contracts, WrongIndexesAreHeldBackAndTheOvercurrentWarningEnds) {
  const std::string device = "meter";
  auto subscriber = testing::TestSubscriber::Start(Port(), "tavrin/wattlark/meter/#");
  ASSERT_TRUE(subscriber) << subscriber.error().Text();
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  testing::Subprocess run(ServiceArgs(Url(), pty.SlavePath(), device, /*verbose=*/false));
  auto online = subscriber->Receive(1);
  ASSERT_TRUE(online) << online.error().Text() << "\n" << run.Stderr();

  using testing::With;
  const auto base = [](const std::string& index) {
    return With(testing::kBaseMeter, "BASE", index);
  };
  for (const testing::DataSets& sets :
       {base("023457410"), base("003457410"), base("093457410"), base("0234574O2"),
        base("023457420"), With(base("023457420"), "ADPS", "033"), base("023457421")}) {
    ASSERT_TRUE(pty.Write(TicFrame(sets)));
  }
  auto received = subscriber->Receive(6);
  ASSERT_TRUE(received) << received.error().Text() << "\n" << run.Stderr();
  std::vector<std::string> sequence;
  for (const ReceivedMessage& message : *received)
    sequence.push_back(message.topic.substr(std::string("tavrin/wattlark/meter/").size()) + " " +
                       message.payload);
  EXPECT_THAT(sequence, ::testing::ElementsAre("base 023457410", "intensity 002", "ap 00450",
                                               "base 023457420", "adps 033", "base 023457421"));
  auto reset = subscriber->Receive(1);
  ASSERT_TRUE(reset) << reset.error().Text() << "\n" << run.Stderr();
  EXPECT_EQ(reset->front().topic, topic(device, "adps"));
  EXPECT_EQ(reset->front().payload, "0");

  run.Signal(SIGTERM);
  ASSERT_TRUE(run.Wait(20s)) << run.Stderr();
  const std::string err = run.Stderr();
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"value held back\" name=BASE value=003457410 "
                             "reason=\"lower than the index last published, 023457410\"\n"));
  // One line a minute for a label: the letter O is held back without a word.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("value=0234574O2")));
}

}  // namespace
}  // namespace wattlark
