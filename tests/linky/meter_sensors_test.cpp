/*
 * Feeds sequences of meter frames, as maps from label to value, to a MeterSensors and checks which
 * sensor IDs it announces after each one. The steps of a case run in order on one object, so what
 * a step expects depends on the frames before it. The frames are the sample meters' own, or copies
 * with a data set set or taken out to stand for a lost, changed or malformed one. One table covers
 * historic meters, a second standard meters and moves between the modes, and a last test the
 * report of an unknown option.
 */
#include "linky/meter_sensors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/meter_frames.hpp"

namespace wattlark::linky {
namespace {

using platform::StringMap;

using testing::DataSets;
using testing::FrameMapOf;

const StringMap kBaseFrame = FrameMapOf(testing::kBaseMeter);
const StringMap kHeuresCreusesFrame = FrameMapOf(testing::kHeuresCreusesMeter);
const StringMap kEjpFrame = FrameMapOf(testing::kEjpMeter);
const StringMap kTempoFrame = FrameMapOf(testing::kTempoMeter);
const StringMap kThreePhaseBaseFrame = FrameMapOf(testing::kThreePhaseMeter);

// The frame comes by value, so the shared constants stay as they are and calls can be nested. The
// label is added if the frame lacks it and overwritten if it has it.
StringMap with(StringMap frame, const std::string& label, const std::string& value) {
  frame[label] = value;
  return frame;
}

// A label that the frame does not hold is ignored, so a misspelt one would leave the frame whole
// without any error here.
StringMap without(StringMap frame, const std::string& label) {
  frame.erase(label);
  return frame;
}

// The IDs announced, space-separated.
std::string ids(const MeterSensors& sensors) {
  // The IDs keep the order of Announced(), so the expected strings below check the order as well
  // as the membership. No sensors at all give an empty string.
  std::string joined;
  for (const Value* value : sensors.Announced()) {
    if (!joined.empty()) joined += ' ';
    joined += value->ID;
  }
  return joined;
}

// A single-phase set: adps is part of it before any frame carries ADPS, unlike for Base, where it
// comes only with the first overrun.
constexpr const char* kHeuresCreuses = "hchc hchp ptec adps";
constexpr const char* kTempo = "bbrhcjb bbrhpjb bbrhcjw bbrhpjw bbrhcjr bbrhpjr ptec demain adps";

// The set follows from the contract and the phases, not from the labels of one frame, so a frame
// with a data set missing must still give the full set, or nothing while the phases are unknown.
TEST(MeterSensors, AnnounceWhatTheContractAndThePhasesHave) {
  struct Step {
    StringMap frame;
    std::string announced;  // after the frame
    // What Learn must report, written out by hand: false for a first Base frame, since the set was
    // empty and stays so.
    bool changed;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Some cases are best read in pairs. Going from Heures Creuses to Base leaves nothing, but after
  // a frame with ADPS it leaves adps, because the overrun is remembered across the change of
  // contract.
  const Case cases[] = {
      {"Base, single phase: nothing beyond the service's own three", {{kBaseFrame, "", false}}},
      {"Base, single phase, while the current is exceeded and after",
       {{kBaseFrame, "", false},
        {with(kBaseFrame, "ADPS", "033"), "adps", true},
        {kBaseFrame, "adps", false}}},
      {"Heures Creuses", {{kHeuresCreusesFrame, kHeuresCreuses, true}}},
      {"EJP", {{kEjpFrame, "ejphn ejphpm ptec pejp adps", true}}},
      {"Tempo", {{kTempoFrame, kTempo, true}}},
      {"Tempo, another programme letter", {{with(kTempoFrame, "OPTARIF", "BBRx"), kTempo, true}}},
      {"Base, three phases", {{kThreePhaseBaseFrame, "iinst1 iinst2 iinst3 pmax", true}}},
      {"Tempo, three phases",
       {{without(without(with(with(with(kTempoFrame, "IINST1", "001"), "IINST2", "002"), "IINST3",
                              "003"),
                         "IINST"),
                 "PAPP"),
         "bbrhcjb bbrhpjb bbrhcjw bbrhpjw bbrhcjr bbrhpjr ptec demain iinst1 iinst2 iinst3 pmax",
         true}}},
      // One data set failed its checksum: the set is the contract's all the same.
      {"the first frame lost its option: the indexes tell the contract",
       {{without(kHeuresCreusesFrame, "OPTARIF"), kHeuresCreuses, true}}},
      {"the first frame lost an index",
       {{without(kHeuresCreusesFrame, "HCHP"), kHeuresCreuses, true}}},
      {"the first frame lost the current: nothing until the phases are known",
       {{without(kHeuresCreusesFrame, "IINST"), "", false},
        {kHeuresCreusesFrame, kHeuresCreuses, true}}},
      {"the first three-phase frame lost one phase's current",
       {{without(kThreePhaseBaseFrame, "IINST2"), "iinst1 iinst2 iinst3 pmax", true}}},
      {"a later frame lost an index: nothing changes",
       {{kHeuresCreusesFrame, kHeuresCreuses, true},
        {without(kHeuresCreusesFrame, "HCHC"), kHeuresCreuses, false},
        {without(kHeuresCreusesFrame, "OPTARIF"), kHeuresCreuses, false}}},
      {"a frame with none of the sensors", {{{{"ADCO", "031762120851"}}, "", false}}},
      {"the option changes: the new contract's set replaces the old",
       {{kHeuresCreusesFrame, kHeuresCreuses, true}, {kTempoFrame, kTempo, true}}},
      {"the option changes to Base: nothing is left",
       {{kHeuresCreusesFrame, kHeuresCreuses, true}, {kBaseFrame, "", true}}},
      {"the option changes to Base after an overrun: the warning stays",
       {{with(kHeuresCreusesFrame, "ADPS", "050"), kHeuresCreuses, true},
        {kBaseFrame, "adps", true}}},
      {"an option that names no contract changes nothing",
       {{kHeuresCreusesFrame, kHeuresCreuses, true},
        {with(kHeuresCreusesFrame, "OPTARIF", "HC.X"), kHeuresCreuses, false},
        {with(kHeuresCreusesFrame, "OPTARIF", "BASEE"), kHeuresCreuses, false}}},
      // The option, once known, outweighs an index of another contract.
      {"an index of another contract",
       {{kHeuresCreusesFrame, kHeuresCreuses, true},
        {with(kHeuresCreusesFrame, "BBRHCJB", "001234567"), kHeuresCreuses, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, but one for all its steps, so that what was learnt from
    // earlier frames counts.
    MeterSensors sensors;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      const MeterSensors::Learnt learnt = sensors.Learn(c.steps[i].frame);
      EXPECT_EQ(ids(sensors), c.steps[i].announced);
      EXPECT_EQ(learnt.changed, c.steps[i].changed);
    }
  }
}

const StringMap kStandardFrame = FrameMapOf(testing::kStandardMeter);
const StringMap kStandardTempoFrame = FrameMapOf(testing::kStandardTempoMeter);

// Every standard meter's, and its indexes that have counted.
constexpr const char* kStandard = "urms1 pref pcoup ntarf ltarf ngtf easf01 easf02 easd01 easd02";
// These come between ngtf and the indexes, not at the end, which is why the three-phase case
// spells out its string instead of appending to kStandard.
constexpr const char* kStandardThreePhases = "irms2 irms3 urms2 urms3 sinsts1 sinsts2 sinsts3";

// Here the set also grows with what the frames have shown: an index joins it once its value is
// above zero and then stays.
TEST(MeterSensors, AnnounceWhatAStandardMeterHasShown) {
  struct Case {
    std::string name;
    std::vector<std::pair<StringMap, std::string>> steps;  // a frame, the set after it
  };
  // EASF08 and EASF09 are given a letter O among their digits, so neither may pass for an index
  // that has counted. After a spell in historic mode, a plain standard frame gives kStandard
  // without eait and sinsti: the producer's sensors do not outlive the change of mode.
  const Case cases[] = {
      {"single phase", {{kStandardFrame, kStandard}}},
      {"three phases",
       {{FrameMapOf(testing::kStandardThreePhaseMeter),
         std::string("urms1 pref pcoup ntarf ltarf ngtf ") + kStandardThreePhases +
             " easf01 easf02 easd01 easd02"}}},
      {"a producer",
       {{FrameMapOf(testing::kStandardProducerMeter), std::string(kStandard) + " eait sinsti"}}},
      {"Tempo: the day's colours",
       {{kStandardTempoFrame,
         "urms1 pref pcoup ntarf ltarf ngtf aujourdhui demain easf01 easf02 easf03 easd01 "
         "easd02"}}},
      {"an index is announced once it counts, and kept when it reads zero again",
       {{kStandardFrame, kStandard},
        {with(kStandardFrame, "EASF07", "000000001"),
         "urms1 pref pcoup ntarf ltarf ngtf easf01 easf02 easf07 easd01 easd02"},
        {kStandardFrame, "urms1 pref pcoup ntarf ltarf ngtf easf01 easf02 easf07 easd01 easd02"},
        {with(with(kStandardFrame, "EASF08", "0000000O0"), "EASF09", "00000001O"),
         "urms1 pref pcoup ntarf ltarf ngtf easf01 easf02 easf07 easd01 easd02"}}},
      {"a producer's sensors stay when a frame lacks them",
       {{FrameMapOf(testing::kStandardProducerMeter), std::string(kStandard) + " eait sinsti"},
        {kStandardFrame, std::string(kStandard) + " eait sinsti"}}},
      {"the first frame lost its contract's name: nothing until it comes",
       {{without(kStandardFrame, "NGTF"), ""}, {kStandardFrame, kStandard}}},
      {"a later frame lost data sets: nothing goes",
       {{kStandardTempoFrame,
         "urms1 pref pcoup ntarf ltarf ngtf aujourdhui demain easf01 easf02 easf03 easd01 "
         "easd02"},
        {without(without(kStandardTempoFrame, "NGTF"), "EASF03"),
         "urms1 pref pcoup ntarf ltarf ngtf aujourdhui demain easf01 easf02 easf03 easd01 "
         "easd02"}}},
      {"any other contract's name is a contract, without sensors of its own",
       {{kStandardTempoFrame,
         "urms1 pref pcoup ntarf ltarf ngtf aujourdhui demain easf01 easf02 easf03 easd01 "
         "easd02"},
        {with(kStandardTempoFrame, "NGTF", "BASE            "),
         "urms1 pref pcoup ntarf ltarf ngtf easf01 easf02 easf03 easd01 easd02"}}},
      // A meter switched remotely from one mode to the other.
      {"historic to standard",
       {{kHeuresCreusesFrame, kHeuresCreuses}, {kStandardFrame, kStandard}}},
      {"standard to historic: what the standard meter showed goes",
       {{FrameMapOf(testing::kStandardProducerMeter), std::string(kStandard) + " eait sinsti"},
        {kTempoFrame, kTempo},
        {kStandardFrame, kStandard}}},
      {"standard to a historic Base meter", {{kStandardFrame, kStandard}, {kBaseFrame, ""}}},
      {"a frame with labels of both modes changes nothing",
       {{kHeuresCreusesFrame, kHeuresCreuses},
        {with(with(kStandardFrame, "OPTARIF", "HC.."), "IINST", "003"), kHeuresCreuses}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterSensors sensors;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      // Must be read before Learn, which alters the set; on the first step it is empty.
      const std::string before = ids(sensors);
      const MeterSensors::Learnt learnt = sensors.Learn(c.steps[i].first);
      EXPECT_EQ(ids(sensors), c.steps[i].second);
      // The flag must be true exactly when the joined IDs differ. With NGTF missing from the first
      // frame the set goes from empty to empty, so it must be false; the whole frame after it
      // makes it true.
      EXPECT_EQ(learnt.changed, ids(sensors) != before);
      // Holds for the historic frames in the table too, and for the one that mixes both modes.
      EXPECT_EQ(learnt.unknownOption, std::nullopt);
    }
  }
}

// The calls build on each other: the first one sets the contract that the last check must find
// unchanged after two unusable options.
TEST(MeterSensors, NameAnOptionThatNamesNoContract) {
  MeterSensors sensors;
  EXPECT_EQ(sensors.Learn(kHeuresCreusesFrame).unknownOption, std::nullopt);
  EXPECT_EQ(sensors.Learn(with(kHeuresCreusesFrame, "OPTARIF", "HC.X")).unknownOption, "HC.X");
  // An empty option is still reported, as an empty string, which differs from nullopt, the answer
  // when there is nothing to report.
  EXPECT_EQ(sensors.Learn(with(kHeuresCreusesFrame, "OPTARIF", "")).unknownOption, "");
  EXPECT_EQ(sensors.CurrentContract()->name, "Heures Creuses");
}

}  // namespace
}  // namespace wattlark::linky
