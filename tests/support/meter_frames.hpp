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

// Standard mode: values may hold spaces, and a timestamped data set (DATE,
// SMAXSN) comes with its value only. A single-phase meter on a contract of
// two supplier's indexes, "H PLEINE/CREUSE".
inline const DataSets kStandardMeter{
    {"ADSC", "041876097795"},
    {"VTIC", "02"},
    {"DATE", ""},
    {"NGTF", "H PLEINE/CREUSE "},
    {"LTARF", " HEURE  CREUSE  "},
    {"EAST", "012345678"},
    {"EASF01", "004567890"},
    {"EASF02", "007777788"},
    {"EASF03", "000000000"},
    {"EASF04", "000000000"},
    {"EASF05", "000000000"},
    {"EASF06", "000000000"},
    {"EASF07", "000000000"},
    {"EASF08", "000000000"},
    {"EASF09", "000000000"},
    {"EASF10", "000000000"},
    {"EASD01", "004567890"},
    {"EASD02", "007777788"},
    {"EASD03", "000000000"},
    {"EASD04", "000000000"},
    {"IRMS1", "004"},
    {"URMS1", "232"},
    {"PREF", "06"},
    {"PCOUP", "06"},
    {"SINSTS", "00920"},
    {"SMAXSN", "03450"},
    {"SMAXSN-1", "04020"},
    {"UMOY1", "231"},
    {"STGE", "003A0001"},
    {"MSG1", "PAS DE          MESSAGE         "},
    {"PRM", "12345678901234"},
    {"RELAIS", "000"},
    {"NTARF", "01"},
    {"NJOURF", "00"},
    {"NJOURF+1", "00"},
};

// The same meter's labels and those of the two other phases.
inline const DataSets kStandardThreePhaseMeter = [] {
  DataSets sets = kStandardMeter;
  const DataSets phases{{"IRMS2", "002"},     {"IRMS3", "007"},     {"URMS2", "229"},
                        {"URMS3", "235"},     {"SINSTS1", "00920"}, {"SINSTS2", "00460"},
                        {"SINSTS3", "01610"}, {"SMAXSN1", "03450"}, {"SMAXSN2", "01200"},
                        {"SMAXSN3", "02300"}};
  sets.insert(sets.end(), phases.begin(), phases.end());
  return sets;
}();

// A Tempo contract on its second index: today blue, tomorrow white (STGE
// bits 24-25 and 26-27).
inline const DataSets kStandardTempoMeter = [] {
  DataSets sets = kStandardMeter;
  for (auto& [label, value] : sets) {
    if (label == "NGTF") value = "     TEMPO      ";
    if (label == "LTARF") value = "    HP  BLEU    ";
    if (label == "NTARF") value = "02";
    if (label == "STGE") value = "093A0001";
    if (label == "EASF03") value = "000123456";
  }
  return sets;
}();

// A producer's: it also counts and measures what goes out.
inline const DataSets kStandardProducerMeter = [] {
  DataSets sets = kStandardMeter;
  const DataSets injected{{"EAIT", "000045678"}, {"SINSTI", "01250"}, {"SMAXIN", "02900"}};
  sets.insert(sets.end(), injected.begin(), injected.end());
  return sets;
}();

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
