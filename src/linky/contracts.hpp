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
  // `option` and is `optionLength` characters long; when `anywhere`, when it
  // holds `option` at all (a supplier's name of the contract, padded).
  std::string_view option;
  std::size_t optionLength;
  // Its energy indexes: they tell the contract in a frame whose option data
  // set failed its checksum.
  Values indexes;
  // The sensors the second discovery document announces for it.
  Values sensors;
  bool anywhere = false;
};

// What the frames of one tele-information mode tell about the meter, as data:
// which labels tell the mode, which label names the contract, the contracts,
// which labels tell a single-phase meter from a three-phase one, and the
// sensors each of these brings.
struct MeterModel {
  // Labels that only this mode's frames carry: one of them in a frame is a
  // meter in this mode.
  std::span<const std::string_view> modeLabels;
  std::string_view optionLabel;         // "OPTARIF"
  std::span<const Contract> contracts;  // the first match wins
  // Taken for an option that names none of `contracts`; none: such an option
  // is reported, and changes nothing.
  const Contract* otherContract;
  // Labels that only a single-phase meter sends. None: a meter of this mode
  // counts as single-phase until its frames show a three-phase label.
  Values singlePhase;
  Values threePhase;         // labels that only a three-phase meter sends
  Values sensors;            // announced for every meter of this mode
  Values threePhaseSensors;  // announced for a three-phase meter
  // Announced once the meter has shown a value other than zero, and then
  // kept: indexes that many contracts leave at zero for ever.
  Values onceNonZero;
  // Announced once the meter has sent one, and then kept (a producer's).
  Values onceShown;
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

inline constexpr std::array<std::string_view, 10> kModeLabels{
    "ADCO", "OPTARIF", "ISOUSC", "BASE", "PTEC", "IINST", "IINST1", "PAPP", "HHPHC", "MOTDETAT"};

inline constexpr MeterModel kModel{
    .modeLabels = kModeLabels,
    .optionLabel = "OPTARIF",
    .contracts = kContracts,
    .otherContract = nullptr,
    .singlePhase = kSinglePhase,
    .threePhase = kThreePhase,
    .sensors = {},
    .threePhaseSensors = kThreePhaseSensors,
    .onceNonZero = {},
    .onceShown = {},
    .overcurrentWarning = &kOvercurrentWarning,
};

}  // namespace historic

namespace standard {

inline constexpr std::array<std::string_view, 10> kModeLabels{
    "ADSC", "VTIC", "NGTF", "LTARF", "NTARF", "EAST", "IRMS1", "URMS1", "SINSTS", "STGE"};

inline constexpr std::array<const Value*, 2> kTempoSensors{&kTempoColourToday,
                                                           &kTempoColourTomorrow};

// The supplier names the contract as it likes ("     TEMPO      "); only
// Tempo brings sensors of its own.
inline constexpr std::array<Contract, 1> kContracts{{
    {.name = "Tempo",
     .option = "TEMPO",
     .optionLength = 0,
     .indexes = {},
     .sensors = kTempoSensors,
     .anywhere = true},
}};

// Any other name: its indexes are the supplier's, announced as they count.
inline constexpr Contract kOtherContract{
    .name = "supplier's", .option = "", .optionLength = 0, .indexes = {}, .sensors = {}};

inline constexpr std::array<const Value*, 6> kSensors{
    &kRmsVoltage1, &kReferencePower, &kCutOffPower, &kIndexInForce, &kPeriodName, &kContractName};
// Only a three-phase meter sends any of them.
inline constexpr std::array<const Value*, 7> kThreePhaseSensors{
    &kRmsCurrent2,         &kRmsCurrent3,         &kRmsVoltage2,        &kRmsVoltage3,
    &kApparentPowerPhase1, &kApparentPowerPhase2, &kApparentPowerPhase3};
inline constexpr std::array<const Value*, 2> kProducer{&kTotalInjected, &kApparentPowerInjected};
inline constexpr std::array<const Value*, 14> kIndexes{
    &kSupplierIndex1,    &kSupplierIndex2,   &kSupplierIndex3,    &kSupplierIndex4,
    &kSupplierIndex5,    &kSupplierIndex6,   &kSupplierIndex7,    &kSupplierIndex8,
    &kSupplierIndex9,    &kSupplierIndex10,  &kDistributorIndex1, &kDistributorIndex2,
    &kDistributorIndex3, &kDistributorIndex4};

inline constexpr MeterModel kModel{
    .modeLabels = kModeLabels,
    .optionLabel = "NGTF",
    .contracts = kContracts,
    .otherContract = &kOtherContract,
    .singlePhase = {},
    .threePhase = kThreePhaseSensors,
    .sensors = kSensors,
    .threePhaseSensors = kThreePhaseSensors,
    .onceNonZero = kIndexes,
    .onceShown = kProducer,
    .overcurrentWarning = nullptr,
};

}  // namespace standard

// Both modes; a meter is taken for the first until a frame shows another.
inline constexpr std::array<const MeterModel*, 2> kModels{&historic::kModel, &standard::kModel};

}  // namespace wattlark::linky
