#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "linky/catalogue.hpp"
#include "linky/value.hpp"

namespace wattlark::linky {

// One tariff option, as the meter names it.
struct Contract {
  std::string_view name;  // for the log: "Heures Creuses"
  // The option's value, or its first characters: Tempo's "BBRx" ends with a
  // programme letter. A value names the contract when it starts with
  // `option` and is `optionLength` characters long.
  std::string_view option;
  std::size_t optionLength;
  // Its energy indexes: they tell the contract in a frame whose option data
  // set failed its checksum.
  Values indexes;
  // The sensors the second discovery document announces for it.
  Values sensors;
};

// What the frames of one tele-information mode tell about the meter, as data:
// which label names the contract, the contracts, and which labels tell a
// single-phase meter from a three-phase one.
struct MeterModel {
  std::string_view optionLabel;         // "OPTARIF"
  std::span<const Contract> contracts;  // the first match wins
  Values singlePhase;                   // labels that only a single-phase meter sends
  Values threePhase;                    // labels that only a three-phase meter sends
  Values threePhaseSensors;             // announced for a three-phase meter
  // Announced for a single-phase meter whose contract has sensors of its own
  // (so that a restart, which has not seen it yet, does not take it out of
  // the document), and for any meter once it has shown it.
  const Value* overcurrentWarning;
};

namespace historic {

inline constexpr std::array<const Value*, 1> kBaseIndexes{&kBase};
inline constexpr std::array<const Value*, 2> kHeuresCreusesIndexes{&kHeuresCreusesOffPeak,
                                                                   &kHeuresCreusesPeak};
inline constexpr std::array<const Value*, 3> kHeuresCreusesSensors{
    &kHeuresCreusesOffPeak, &kHeuresCreusesPeak, &kTariffPeriod};
inline constexpr std::array<const Value*, 2> kEjpIndexes{&kEjpNormal, &kEjpPeak};
inline constexpr std::array<const Value*, 4> kEjpSensors{&kEjpNormal, &kEjpPeak, &kTariffPeriod,
                                                         &kEjpNotice};
inline constexpr std::array<const Value*, 6> kTempoIndexes{&kTempoBlueOffPeak,  &kTempoBluePeak,
                                                           &kTempoWhiteOffPeak, &kTempoWhitePeak,
                                                           &kTempoRedOffPeak,   &kTempoRedPeak};
inline constexpr std::array<const Value*, 8> kTempoSensors{
    &kTempoBlueOffPeak, &kTempoBluePeak, &kTempoWhiteOffPeak, &kTempoWhitePeak,
    &kTempoRedOffPeak,  &kTempoRedPeak,  &kTariffPeriod,      &kTomorrowColour};

// Base's index is a sensor of the service's own document, and its tariff
// period is always "TH..": it announces nothing more.
inline constexpr std::array<Contract, 4> kContracts{{
    {.name = "Base", .option = "BASE", .optionLength = 4, .indexes = kBaseIndexes, .sensors = {}},
    {.name = "Heures Creuses",
     .option = "HC..",
     .optionLength = 4,
     .indexes = kHeuresCreusesIndexes,
     .sensors = kHeuresCreusesSensors},
    {.name = "EJP",
     .option = "EJP.",
     .optionLength = 4,
     .indexes = kEjpIndexes,
     .sensors = kEjpSensors},
    {.name = "Tempo",
     .option = "BBR",
     .optionLength = 4,
     .indexes = kTempoIndexes,
     .sensors = kTempoSensors},
}};

inline constexpr std::array<const Value*, 1> kSinglePhase{&kInstantaneousCurrent};
inline constexpr std::array<const Value*, 3> kThreePhase{&kPhase1Current, &kPhase2Current,
                                                         &kPhase3Current};
inline constexpr std::array<const Value*, 4> kThreePhaseSensors{&kPhase1Current, &kPhase2Current,
                                                                &kPhase3Current, &kMaximumPower};

inline constexpr MeterModel kModel{
    .optionLabel = "OPTARIF",
    .contracts = kContracts,
    .singlePhase = kSinglePhase,
    .threePhase = kThreePhase,
    .threePhaseSensors = kThreePhaseSensors,
    .overcurrentWarning = &kOvercurrentWarning,
};

}  // namespace historic

}  // namespace wattlark::linky
