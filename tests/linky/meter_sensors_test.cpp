#include "linky/meter_sensors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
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

StringMap with(StringMap frame, const std::string& label, const std::string& value) {
  frame[label] = value;
  return frame;
}

StringMap without(StringMap frame, const std::string& label) {
  frame.erase(label);
  return frame;
}

// The IDs announced, space-separated.
std::string ids(const MeterSensors& sensors) {
  std::string joined;
  for (const Value* value : sensors.Announced()) {
    if (!joined.empty()) joined += ' ';
    joined += value->ID;
  }
  return joined;
}

constexpr const char* kHeuresCreuses = "hchc hchp ptec adps";
constexpr const char* kTempo = "bbrhcjb bbrhpjb bbrhcjw bbrhpjw bbrhcjr bbrhpjr ptec demain adps";

TEST(MeterSensors, AnnounceWhatTheContractAndThePhasesHave) {
  struct Step {
    StringMap frame;
    std::string announced;  // after the frame
    bool changed;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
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
    MeterSensors sensors;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      const MeterSensors::Learnt learnt = sensors.Learn(c.steps[i].frame);
      EXPECT_EQ(ids(sensors), c.steps[i].announced);
      EXPECT_EQ(learnt.changed, c.steps[i].changed);
    }
  }
}

TEST(MeterSensors, NameAnOptionThatNamesNoContract) {
  MeterSensors sensors;
  EXPECT_EQ(sensors.Learn(kHeuresCreusesFrame).unknownOption, std::nullopt);
  EXPECT_EQ(sensors.Learn(with(kHeuresCreusesFrame, "OPTARIF", "HC.X")).unknownOption, "HC.X");
  EXPECT_EQ(sensors.Learn(with(kHeuresCreusesFrame, "OPTARIF", "")).unknownOption, "");
  EXPECT_EQ(sensors.CurrentContract()->name, "Heures Creuses");
}

}  // namespace
}  // namespace wattlark::linky
