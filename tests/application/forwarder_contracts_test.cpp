// The forwarder with the second discovery document and the value rules: what
// each kind of meter gets published, in which order, and what is held back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/forwarder.hpp"
#include "application/recording_publisher.hpp"
#include "homeassistant/linky.hpp"
#include "linky/catalogue.hpp"
#include "support/captured_log.hpp"
#include "support/meter_frames.hpp"

namespace wattlark::application {
namespace {

using namespace std::chrono_literals;
using platform::Level;
using testing::CapturedLog;
using testing::DataSets;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::With;
using testing::Without;

using Published = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kDocumentTopic = "homeassistant/device/abc_meter/config";

std::string topic(const std::string& id) {
  return "tavrin/wattlark/abc/" + id;
}

// The second document of device "abc" with `values`.
std::string document(std::vector<const linky::Value*> values) {
  return homeassistant::MeterDiscoveryPayload("1.0.0", "abc", values).document.JSON();
}

// A forwarder as the service makes it, for device "abc", over a recording
// publisher, logging at INFO.
struct ServiceForwarder {
  std::shared_ptr<PublisherCalls> calls = std::make_shared<PublisherCalls>();
  CapturedLog log;
  Forwarder forwarder{Prepare("1.0.0", "abc").value().topics, log.Logger(Level::kInfo),
                      std::make_unique<RecordingPublisher>(calls), Forwarder::TimePoint{},
                      MeterDocument("1.0.0", "abc")};
};

// A forwarder as the service makes it, for device "abc", over a recording publisher.
class ForwarderContracts : public ::testing::Test {
 protected:
  // Each frame `after` the previous one.
  void forward(const DataSets& sets, std::chrono::milliseconds after = 1300ms) {
    now_ += after;
    forwarder_.Forward({}, testing::FrameMapOf(sets), now_);
  }
  // What was published since the last call.
  Published taken() { return std::exchange(calls_->published, {}); }

  std::shared_ptr<PublisherCalls> calls_ = std::make_shared<PublisherCalls>();
  CapturedLog log_;
  std::chrono::steady_clock::time_point now_{};
  Forwarder forwarder_{Prepare("1.0.0", "abc").value().topics, log_.Logger(Level::kInfo),
                       std::make_unique<RecordingPublisher>(calls_), Forwarder::TimePoint{},
                       MeterDocument("1.0.0", "abc")};
};

// The meter of the service's own document publishes what it always did, and
// no second document.
TEST_F(ForwarderContracts, ABaseMeterPublishesItsThreeValuesAndNothingElse) {
  forward(testing::kBaseMeter);
  forward(With(testing::kBaseMeter, "PAPP", "00460"));
  EXPECT_EQ(taken(), (Published{{topic("base"), "002563451"},
                                {topic("intensity"), "002"},
                                {topic("ap"), "00450"},
                                {topic("ap"), "00460"}}));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ForwarderContracts, EachContractAnnouncesItsSensorsBeforeTheirValues) {
  using namespace linky;
  struct Case {
    std::string name;
    DataSets frame;
    std::vector<const Value*> sensors;
    Published values;  // after the document
  };
  const Case cases[] = {
      {"Heures Creuses",
       testing::kHeuresCreusesMeter,
       {&kHeuresCreusesOffPeak, &kHeuresCreusesPeak, &kTariffPeriod, &kOvercurrentWarning},
       {{topic("hchc"), "012345678"},
        {topic("hchp"), "023456789"},
        {topic("intensity"), "003"},
        {topic("ap"), "00720"},
        {topic("ptec"), "HP.."},
        {topic("adps"), "0"}}},
      {"EJP",
       testing::kEjpMeter,
       {&kEjpNormal, &kEjpPeak, &kTariffPeriod, &kEjpNotice, &kOvercurrentWarning},
       {{topic("ejphn"), "012345678"},
        {topic("ejphpm"), "000123456"},
        {topic("intensity"), "003"},
        {topic("ap"), "00720"},
        {topic("ptec"), "HN.."},
        {topic("pejp"), "--"},
        {topic("adps"), "0"}}},
      {"Tempo",
       testing::kTempoMeter,
       {&kTempoBlueOffPeak, &kTempoBluePeak, &kTempoWhiteOffPeak, &kTempoWhitePeak,
        &kTempoRedOffPeak, &kTempoRedPeak, &kTariffPeriod, &kTomorrowColour, &kOvercurrentWarning},
       {{topic("bbrhcjb"), "001234567"},
        {topic("bbrhcjr"), "000012345"},
        {topic("bbrhcjw"), "000123456"},
        {topic("bbrhpjb"), "002345678"},
        {topic("bbrhpjr"), "000023456"},
        {topic("bbrhpjw"), "000234567"},
        {topic("demain"), "----"},
        {topic("intensity"), "003"},
        {topic("ap"), "00720"},
        {topic("ptec"), "HPJB"},
        {topic("adps"), "0"}}},
      {"three phases",
       testing::kThreePhaseMeter,
       {&kPhase1Current, &kPhase2Current, &kPhase3Current, &kMaximumPower},
       {{topic("base"), "002563451"},
        {topic("iinst1"), "002"},
        {topic("iinst2"), "001"},
        {topic("iinst3"), "004"},
        {topic("ap"), "01500"},
        {topic("pmax"), "06520"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceForwarder service;
    auto& [calls, log, forwarder] = service;
    forwarder.Forward({}, testing::FrameMapOf(c.frame), {});
    Published expected{{kDocumentTopic, document(c.sensors)}};
    expected.insert(expected.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(calls->published, expected);
    std::string ids;
    for (const linky::Value* sensor : c.sensors)
      ids += (ids.empty() ? "" : " ") + std::string(sensor->ID);
    EXPECT_EQ(testing::AfterTime(log.Lines().at(0)),
              "level=INFO msg=\"meter sensors announced\" topic=" + std::string(kDocumentTopic) +
                  " sensors=\"" + ids + "\"\n");

    // The same frame again: nothing changed, nothing published.
    calls->published.clear();
    forwarder.Forward({}, testing::FrameMapOf(c.frame), std::chrono::steady_clock::time_point{1s});
    EXPECT_THAT(calls->published, IsEmpty());
  }
}

// A meter in standard mode feeds the service's own three sensors from its
// own labels, and announces the sensors of its phases, its contract and what
// it has counted; each published as its entry reads it.
TEST_F(ForwarderContracts, AStandardMeterAnnouncesItsSensorsAndFeedsTheOwnThree) {
  using namespace linky;
  using Topics = std::map<std::string, std::string>;
  const std::vector<const Value*> every{
      &kRmsVoltage1,  &kReferencePower, &kCutOffPower,    &kIndexInForce,      &kPeriodName,
      &kContractName, &kSupplierIndex1, &kSupplierIndex2, &kDistributorIndex1, &kDistributorIndex2};
  const Topics everyValue{{topic("base"), "012345678"},
                          {topic("intensity"), "004"},
                          {topic("ap"), "00920"},
                          {topic("urms1"), "232"},
                          {topic("pref"), "06"},
                          {topic("pcoup"), "06"},
                          {topic("ntarf"), "01"},
                          {topic("ltarf"), "HEURE  CREUSE"},
                          {topic("ngtf"), "H PLEINE/CREUSE"},
                          {topic("easf01"), "004567890"},
                          {topic("easf02"), "007777788"},
                          {topic("easd01"), "004567890"},
                          {topic("easd02"), "007777788"}};
  const auto plus = [](auto all, const auto& more) {
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const auto over = [](Topics all, const Topics& more) {
    for (const auto& [name, value] : more)
      all[name] = value;
    return all;
  };
  struct Case {
    std::string name;
    DataSets frame;
    std::vector<const Value*> sensors;
    Topics values;  // the last value of each topic, after the document
  };
  const Case cases[] = {
      {"single phase", testing::kStandardMeter, every, everyValue},
      {"three phases", testing::kStandardThreePhaseMeter,
       plus(every, std::vector<const Value*>{&kRmsCurrent2, &kRmsCurrent3, &kRmsVoltage2,
                                             &kRmsVoltage3, &kApparentPowerPhase1,
                                             &kApparentPowerPhase2, &kApparentPowerPhase3}),
       over(everyValue, {{topic("irms2"), "002"},
                         {topic("irms3"), "007"},
                         {topic("urms2"), "229"},
                         {topic("urms3"), "235"},
                         {topic("sinsts1"), "00920"},
                         {topic("sinsts2"), "00460"},
                         {topic("sinsts3"), "01610"}})},
      {"a producer", testing::kStandardProducerMeter,
       plus(every, std::vector<const Value*>{&kTotalInjected, &kApparentPowerInjected}),
       over(everyValue, {{topic("eait"), "000045678"}, {topic("sinsti"), "01250"}})},
      {"Tempo", testing::kStandardTempoMeter,
       plus(every,
            std::vector<const Value*>{&kTempoColourToday, &kTempoColourTomorrow, &kSupplierIndex3}),
       over(everyValue, {{topic("ltarf"), "HP  BLEU"},
                         {topic("ngtf"), "TEMPO"},
                         {topic("ntarf"), "02"},
                         {topic("aujourdhui"), "BLEU"},
                         {topic("demain"), "BLAN"},
                         {topic("easf03"), "000123456"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceForwarder service;
    auto& [calls, log, forwarder] = service;
    forwarder.Forward({}, testing::FrameMapOf(c.frame), {});
    ASSERT_FALSE(calls->published.empty());
    EXPECT_EQ(calls->published.front(),
              std::pair(std::string(kDocumentTopic), document(c.sensors)));
    Topics values;
    for (std::size_t i = 1; i < calls->published.size(); ++i) {
      const auto& [name, value] = calls->published[i];
      EXPECT_FALSE(values.contains(name)) << name;
      values[name] = value;
    }
    EXPECT_EQ(values, c.values);
    EXPECT_THAT(log.Lines(), ElementsAre(::testing::HasSubstr("meter sensors announced")));
  }
}

// What is published is what the value reads: a register whose other bits
// change, or a name whose padding does, is no new colour or name.
TEST_F(ForwarderContracts, ATextOrAColourIsPublishedWhenWhatItReadsChanges) {
  forward(testing::kStandardTempoMeter);
  taken();
  forward(
      With(With(testing::kStandardTempoMeter, "STGE", "09100400"), "LTARF", "HP  BLEU        "));
  EXPECT_THAT(taken(), IsEmpty());
  forward(With(testing::kStandardTempoMeter, "STGE", "0D3A0001"));
  EXPECT_EQ(taken(), (Published{{topic("demain"), "ROUG"}}));
  forward(With(testing::kStandardTempoMeter, "STGE", "0E3A0001"));
  EXPECT_EQ(taken(), (Published{{topic("aujourdhui"), "BLAN"}}));
  // A name of spaces only would delete the retained one: it is not
  // published, and said once a minute.
  forward(With(testing::kStandardTempoMeter, "LTARF", "                "));
  EXPECT_EQ(taken(), (Published{{topic("aujourdhui"), "BLEU"}, {topic("demain"), "BLAN"}}));
  forward(With(testing::kStandardTempoMeter, "LTARF", "                "));
  EXPECT_THAT(taken(), IsEmpty());
  EXPECT_THAT(log_.LinesAfterTime(),
              ElementsAre(::testing::HasSubstr("meter sensors announced"),
                          "level=WARN msg=\"empty value not published\" name=LTARF\n"));
}

// A meter switched remotely from one mode to the other: the second document
// becomes the new mode's, and the service's own three sensors go on, from the
// new mode's labels, on the same topics.
TEST_F(ForwarderContracts, AMeterThatChangesModeGetsTheNewModesSensors) {
  using namespace linky;
  forward(testing::kBaseMeter);
  EXPECT_EQ(taken(), (Published{{topic("base"), "002563451"},
                                {topic("intensity"), "002"},
                                {topic("ap"), "00450"}}));
  // The same current as the historic meter's: the topic has it already.
  forward(With(With(testing::kStandardMeter, "EAST", "002563460"), "IRMS1", "002"));
  EXPECT_EQ(taken(),
            (Published{{kDocumentTopic,
                        document({&kRmsVoltage1, &kReferencePower, &kCutOffPower, &kIndexInForce,
                                  &kPeriodName, &kContractName, &kSupplierIndex1, &kSupplierIndex2,
                                  &kDistributorIndex1, &kDistributorIndex2})},
                       {topic("easd01"), "004567890"},
                       {topic("easd02"), "007777788"},
                       {topic("easf01"), "004567890"},
                       {topic("easf02"), "007777788"},
                       {topic("base"), "002563460"},
                       {topic("ltarf"), "HEURE  CREUSE"},
                       {topic("ngtf"), "H PLEINE/CREUSE"},
                       {topic("ntarf"), "01"},
                       {topic("pcoup"), "06"},
                       {topic("pref"), "06"},
                       {topic("ap"), "00920"},
                       {topic("urms1"), "232"}}));
  // Back to historic: the index goes on from the standard one, and a lower
  // one is held back, whichever label sends it.
  forward(With(testing::kBaseMeter, "BASE", "002563451"));
  EXPECT_EQ(taken(), (Published{{kDocumentTopic, ""}, {topic("ap"), "00450"}}));
  forward(With(testing::kBaseMeter, "BASE", "002563470"));
  EXPECT_EQ(taken(), (Published{{topic("base"), "002563470"}}));
  EXPECT_THAT(log_.LinesAfterTime(),
              ElementsAre(::testing::HasSubstr("meter sensors announced"),
                          ::testing::HasSubstr("meter sensors withdrawn"),
                          "level=WARN msg=\"value held back\" name=BASE value=002563451 "
                          "reason=\"lower than the index last published, 002563460\"\n"));
}

// The warning is on while the meter sends it, and goes off with the first
// frame that does not.
TEST_F(ForwarderContracts, TheOvercurrentWarningEndsWithTheFirstFrameWithoutIt) {
  forward(testing::kBaseMeter);
  forward(With(testing::kBaseMeter, "ADPS", "033"));
  forward(With(testing::kBaseMeter, "ADPS", "034"));
  forward(testing::kBaseMeter);
  forward(testing::kBaseMeter);
  forward(With(testing::kBaseMeter, "ADPS", "031"));
  EXPECT_EQ(taken(), (Published{{topic("base"), "002563451"},
                                {topic("intensity"), "002"},
                                {topic("ap"), "00450"},
                                {kDocumentTopic, document({&linky::kOvercurrentWarning})},
                                {topic("adps"), "033"},
                                {topic("adps"), "034"},
                                {topic("adps"), "0"},
                                {topic("adps"), "031"}}));
}

TEST_F(ForwarderContracts, AChangeOfContractReplacesTheDocument) {
  using namespace linky;
  forward(testing::kHeuresCreusesMeter);
  taken();
  forward(testing::kTempoMeter);
  const Published published = taken();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.front(),
            std::pair(std::string(kDocumentTopic),
                      document({&kTempoBlueOffPeak, &kTempoBluePeak, &kTempoWhiteOffPeak,
                                &kTempoWhitePeak, &kTempoRedOffPeak, &kTempoRedPeak, &kTariffPeriod,
                                &kTomorrowColour, &kOvercurrentWarning})));
  // The old contract's indexes are not published any more.
  forward(With(testing::kTempoMeter, "HCHC", "012345679"));
  EXPECT_THAT(taken(), IsEmpty());

  // To Base, which has no sensors of its own: the document is deleted.
  forward(testing::kBaseMeter);
  EXPECT_EQ(taken(), (Published{{kDocumentTopic, ""},
                                {topic("base"), "002563451"},
                                {topic("intensity"), "002"},
                                {topic("ap"), "00450"}}));
  EXPECT_EQ(
      testing::AfterTime(log_.Lines().back()),
      "level=INFO msg=\"meter sensors withdrawn\" topic=" + std::string(kDocumentTopic) + "\n");
}

// A frame that lost a data set, or its option, changes nothing: no document
// flickers.
TEST_F(ForwarderContracts, AFrameThatLostADataSetLeavesTheDocumentAlone) {
  forward(testing::kHeuresCreusesMeter);
  taken();
  const DataSets later = With(testing::kHeuresCreusesMeter, "HCHP", "023456790");
  forward(Without(later, "HCHC"));
  forward(Without(later, "OPTARIF"));
  forward(Without(later, "IINST"));
  EXPECT_EQ(taken(), (Published{{topic("hchp"), "023456790"}}));
}

TEST_F(ForwarderContracts, WhatDidNotReachTheBrokerIsOfferedAgain) {
  calls_->failingTopics.insert(kDocumentTopic);
  forward(testing::kHeuresCreusesMeter);
  const Published first = taken();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.front().first, kDocumentTopic);
  EXPECT_THAT(log_.LinesAfterTime(),
              ::testing::Contains("level=ERROR msg=\"mqtt publish error\" topic=" +
                                  std::string(kDocumentTopic) + " error=\"queue refused\"\n"));

  calls_->failingTopics.clear();
  forward(testing::kHeuresCreusesMeter);
  const std::string text = document({&linky::kHeuresCreusesOffPeak, &linky::kHeuresCreusesPeak,
                                     &linky::kTariffPeriod, &linky::kOvercurrentWarning});
  EXPECT_EQ(taken(), (Published{{kDocumentTopic, text}}));

  // Dropped by the broker after it was queued, as a value of its sensors may
  // be: both again with the next frame.
  calls_->droppedTopics = {kDocumentTopic, topic("hchp")};
  forward(testing::kHeuresCreusesMeter);
  EXPECT_EQ(taken(), (Published{{kDocumentTopic, text}, {topic("hchp"), "023456789"}}));
  forward(testing::kHeuresCreusesMeter);
  EXPECT_THAT(taken(), IsEmpty());
}

// The checksum let a wrong value through: it is held back with one WARN a
// minute, and the right ones around it are published.
TEST_F(ForwarderContracts, AValueThatCannotBeRightIsHeldBackWithAWarning) {
  forward(With(testing::kBaseMeter, "BASE", "023457410"));
  taken();
  forward(With(testing::kBaseMeter, "BASE", "003457410"));
  forward(With(testing::kBaseMeter, "BASE", "0234574O2"));
  forward(With(testing::kBaseMeter, "BASE", "003457410"));
  forward(With(testing::kBaseMeter, "BASE", "023457420"));
  forward(With(With(testing::kBaseMeter, "BASE", "023457420"), "PAPP", "0450"));
  EXPECT_EQ(taken(), (Published{{topic("base"), "023457420"}}));
  EXPECT_EQ(
      log_.LinesAfterTime(),
      (std::vector<std::string>{"level=WARN msg=\"value held back\" name=BASE value=003457410 "
                                "reason=\"lower than the index last published, 023457410\"\n",
                                "level=WARN msg=\"value held back\" name=PAPP value=0450 "
                                "reason=\"4 digits, not 5\"\n"}));
}

// A meter replaced: its index is lower in every frame for a minute, and then taken.
TEST_F(ForwarderContracts, AnIndexLowerInEveryFrameForAMinuteIsTaken) {
  forward(With(testing::kBaseMeter, "BASE", "023457410"));
  taken();
  forward(With(testing::kBaseMeter, "BASE", "000000010"), 10s);
  forward(With(testing::kBaseMeter, "BASE", "000000011"), 30s);
  EXPECT_THAT(taken(), IsEmpty());
  forward(With(testing::kBaseMeter, "BASE", "000000012"), 30s);
  EXPECT_EQ(taken(), (Published{{topic("base"), "000000012"}}));
  forward(With(testing::kBaseMeter, "BASE", "000000013"));
  EXPECT_EQ(taken(), (Published{{topic("base"), "000000013"}}));
  EXPECT_EQ(log_.LinesAfterTime(),
            (std::vector<std::string>{
                "level=WARN msg=\"value held back\" name=BASE value=000000010 "
                "reason=\"lower than the index last published, 023457410\"\n",
                "level=WARN msg=\"index change taken\" name=BASE value=000000012 "
                "reason=\"lower than the index last published, 023457410, in every frame for a "
                "minute\"\n"}));
}

TEST_F(ForwarderContracts, AnOptionThatNamesNoContractIsWarnedAboutOnceAMinute) {
  forward(testing::kHeuresCreusesMeter);
  taken();
  forward(With(testing::kHeuresCreusesMeter, "OPTARIF", "HCX."));
  forward(With(testing::kHeuresCreusesMeter, "OPTARIF", "HCX."), 59s);
  forward(With(testing::kHeuresCreusesMeter, "OPTARIF", "HCX."), 1s);
  EXPECT_THAT(taken(), IsEmpty());
  const std::string line = "level=WARN msg=\"unknown tariff option\" value=HCX.\n";
  EXPECT_THAT(log_.LinesAfterTime(),
              ElementsAre(::testing::HasSubstr("meter sensors announced"), line, line));
}

}  // namespace
}  // namespace wattlark::application
