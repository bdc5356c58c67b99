#pragma once

// The data sets of one frame of each kind of meter, in the order the meter
// sends them, with helpers to vary them: for the tests of the contracts, the
// phases and the value rules, from the parser's map to the built binary.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wattlark::testing {

using DataSets = std::vector<std::pair<std::string, std::string>>;

inline const DataSets kBaseMeter{
    {"ADCO", "031762120851"}, {"OPTARIF", "BASE"},    {"ISOUSC", "30"}, {"BASE", "002563451"},
    {"PTEC", "TH.."},         {"IINST", "002"},       {"IMAX", "090"},  {"PAPP", "00450"},
    {"HHPHC", "A"},           {"MOTDETAT", "000000"},
};

inline const DataSets kHeuresCreusesMeter{
    {"ADCO", "031762120851"}, {"OPTARIF", "HC.."}, {"ISOUSC", "45"},       {"HCHC", "012345678"},
    {"HCHP", "023456789"},    {"PTEC", "HP.."},    {"IINST", "003"},       {"IMAX", "090"},
    {"PAPP", "00720"},        {"HHPHC", "A"},      {"MOTDETAT", "000000"},
};

inline const DataSets kEjpMeter{
    {"ADCO", "031762120851"}, {"OPTARIF", "EJP."}, {"ISOUSC", "45"},       {"EJPHN", "012345678"},
    {"EJPHPM", "000123456"},  {"PTEC", "HN.."},    {"IINST", "003"},       {"IMAX", "090"},
    {"PAPP", "00720"},        {"HHPHC", "A"},      {"MOTDETAT", "000000"},
};

inline const DataSets kTempoMeter{
    {"ADCO", "031762120851"}, {"OPTARIF", "BBR("},      {"ISOUSC", "45"},
    {"BBRHCJB", "001234567"}, {"BBRHPJB", "002345678"}, {"BBRHCJW", "000123456"},
    {"BBRHPJW", "000234567"}, {"BBRHCJR", "000012345"}, {"BBRHPJR", "000023456"},
    {"PTEC", "HPJB"},         {"DEMAIN", "----"},       {"IINST", "003"},
    {"IMAX", "090"},          {"PAPP", "00720"},        {"HHPHC", "Y"},
    {"MOTDETAT", "000000"},
};

inline const DataSets kThreePhaseMeter{
    {"ADCO", "031762120851"}, {"OPTARIF", "BASE"}, {"ISOUSC", "20"},       {"BASE", "002563451"},
    {"PTEC", "TH.."},         {"IINST1", "002"},   {"IINST2", "001"},      {"IINST3", "004"},
    {"IMAX1", "060"},         {"IMAX2", "060"},    {"IMAX3", "060"},       {"PMAX", "06520"},
    {"PAPP", "01500"},        {"HHPHC", "A"},      {"MOTDETAT", "000000"}, {"PPOT", "00"},
};

// `sets` with `label` set to `value`: in its place, or added at the end.
inline DataSets With(DataSets sets, const std::string& label, const std::string& value) {
  const auto at = std::ranges::find(sets, label, &DataSets::value_type::first);
  if (at == sets.end()) {
    sets.emplace_back(label, value);
  } else {
    at->second = value;
  }
  return sets;
}

// `sets` without `label`, as when its data set failed its checksum.
inline DataSets Without(DataSets sets, const std::string& label) {
  std::erase_if(sets, [&](const auto& set) { return set.first == label; });
  return sets;
}

// The frame map the parser makes of them.
inline std::map<std::string, std::string> FrameMapOf(const DataSets& sets) {
  return {sets.begin(), sets.end()};
}

}  // namespace wattlark::testing
