#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "linky/value.hpp"

namespace wattlark::linky {

// The values this service publishes. Only a frame label equal to one of these
// Names, byte for byte, reaches MQTT. The first three are those of the
// service's own discovery document, in the order they are announced; the
// others are announced in a second document once the meter shows them
// (contracts.hpp says which belong to which meter).

inline constexpr Value kBase{
    .ID = "base",
    .Name = "BASE",
    .Description = "Index option Base",
    .Length = 9,
    .Units = "Wh",
    .DeviceClass = "energy",
    .StateClass = "total_increasing",
    .Default = "",
    .Icon = "mdi:meter-electric",
};

inline constexpr Value kInstantaneousCurrent{
    .ID = "intensity",
    .Name = "IINST",
    .Description = "Intensité Instantanée",
    .Length = 3,
    .Units = "A",
    .DeviceClass = "current",
    .StateClass = "measurement",
    .Default = "",
    .Icon = "mdi:transmission-tower-export",
};

inline constexpr Value kApparentPower{
    .ID = "ap",
    .Name = "PAPP",
    .Description = "Puissance apparente",
    .Length = 5,
    .Units = "VA",
    .DeviceClass = "apparent_power",
    .StateClass = "measurement",
    .Default = "",
    .Icon = "mdi:home-lightning-bolt",
};

// The description is written as UTF-8 in this file; a source read in another
// encoding would change what Home Assistant shows.
static_assert(kInstantaneousCurrent.Description.size() == 23);

inline constexpr std::array<const Value*, 3> kCatalogue{&kBase, &kInstantaneousCurrent,
                                                        &kApparentPower};

// An energy index: nine digits of Wh.
constexpr Value Index(std::string_view label, std::string_view id, std::string_view description) {
  return Value{
      .ID = id,
      .Name = label,
      .Description = description,
      .Length = 9,
      .Units = "Wh",
      .DeviceClass = "energy",
      .StateClass = "total_increasing",
      .Default = "",
      .Icon = "mdi:meter-electric",
  };
}

inline constexpr Value kHeuresCreusesOffPeak = Index("HCHC", "hchc", "Index heures creuses");
inline constexpr Value kHeuresCreusesPeak = Index("HCHP", "hchp", "Index heures pleines");
inline constexpr Value kEjpNormal = Index("EJPHN", "ejphn", "Index EJP heures normales");
inline constexpr Value kEjpPeak = Index("EJPHPM", "ejphpm", "Index EJP heures de pointe mobile");
inline constexpr Value kTempoBlueOffPeak =
    Index("BBRHCJB", "bbrhcjb", "Index Tempo heures creuses jours bleus");
inline constexpr Value kTempoBluePeak =
    Index("BBRHPJB", "bbrhpjb", "Index Tempo heures pleines jours bleus");
inline constexpr Value kTempoWhiteOffPeak =
    Index("BBRHCJW", "bbrhcjw", "Index Tempo heures creuses jours blancs");
inline constexpr Value kTempoWhitePeak =
    Index("BBRHPJW", "bbrhpjw", "Index Tempo heures pleines jours blancs");
inline constexpr Value kTempoRedOffPeak =
    Index("BBRHCJR", "bbrhcjr", "Index Tempo heures creuses jours rouges");
inline constexpr Value kTempoRedPeak =
    Index("BBRHPJR", "bbrhpjr", "Index Tempo heures pleines jours rouges");

// A measurement Home Assistant keeps statistics of: a current, a power, a voltage.
constexpr Value Measurement(std::string_view label, std::string_view id,
                            std::string_view description, std::int32_t length,
                            std::string_view units, std::string_view deviceClass,
                            std::string_view icon) {
  return Value{
      .ID = id,
      .Name = label,
      .Description = description,
      .Length = length,
      .Units = units,
      .DeviceClass = deviceClass,
      .StateClass = "measurement",
      .Default = "",
      .Icon = icon,
  };
}

// The current of one phase.
constexpr Value PhaseCurrent(std::string_view label, std::string_view id,
                             std::string_view description) {
  return Measurement(label, id, description, 3, "A", "current", "mdi:transmission-tower-export");
}

inline constexpr Value kPhase1Current =
    PhaseCurrent("IINST1", "iinst1", "Intensité Instantanée phase 1");
inline constexpr Value kPhase2Current =
    PhaseCurrent("IINST2", "iinst2", "Intensité Instantanée phase 2");
inline constexpr Value kPhase3Current =
    PhaseCurrent("IINST3", "iinst3", "Intensité Instantanée phase 3");

inline constexpr Value kMaximumPower{
    .ID = "pmax",
    .Name = "PMAX",
    .Description = "Puissance maximale triphasée atteinte",
    .Length = 5,
    .Units = "W",
    .DeviceClass = "power",
    .StateClass = "measurement",
    .Default = "",
    .Icon = "mdi:flash",
};

// Sent only while the current exceeds the subscribed one: a frame without it
// means the overrun is over, and the warning must not stay on.
inline constexpr Value kOvercurrentWarning{
    .ID = "adps",
    .Name = "ADPS",
    .Description = "Avertissement de dépassement de puissance souscrite",
    .Length = 3,
    .Units = "A",
    .DeviceClass = "current",
    .StateClass = "measurement",
    .Default = "0",
    .Icon = "mdi:flash-alert",
};

// Every tariff period the meter's maker documents. "TH.." (Base) is among
// them, although the sensor is announced for other contracts only.
inline constexpr std::array<std::string_view, 11> kTariffPeriods{
    "TH..", "HC..", "HP..", "HN..", "PM..", "HCJB", "HCJW", "HCJR", "HPJB", "HPJW", "HPJR",
};

inline constexpr Value kTariffPeriod{
    .ID = "ptec",
    .Name = "PTEC",
    .Description = "Période tarifaire en cours",
    .Length = 4,
    .Units = "",
    .DeviceClass = "enum",
    .StateClass = "",
    .Default = "",
    .Icon = "mdi:clock-outline",
    .Form = Form::kOption,
    .Options = kTariffPeriods,
};

// "----" until the supplier has told the meter.
inline constexpr std::array<std::string_view, 4> kTomorrowColours{"----", "BLEU", "BLAN", "ROUG"};

inline constexpr Value kTomorrowColour{
    .ID = "demain",
    .Name = "DEMAIN",
    .Description = "Couleur Tempo du lendemain",
    .Length = 4,
    .Units = "",
    .DeviceClass = "enum",
    .StateClass = "",
    .Default = "",
    .Icon = "mdi:calendar-arrow-right",
    .Form = Form::kOption,
    .Options = kTomorrowColours,
};

// The notice of an EJP peak period: "30" (minutes) from half an hour before
// it starts. The meter sends it only then; the rest of the time the sensor
// reads "--", so that an automation on the notice sees it end.
inline constexpr Value kEjpNotice{
    .ID = "pejp",
    .Name = "PEJP",
    .Description = "Préavis début EJP",
    .Length = 2,
    .Units = "",
    .DeviceClass = "",
    .StateClass = "",
    .Default = "--",
    .Icon = "mdi:alert-outline",
};

// Standard mode. The meter's labels are others, and so are some of its
// values' shapes: names padded with spaces, the Tempo colours in a status
// register.

// The service's own three sensors, from a meter in standard mode: the same
// ids, and so the same topics and entities, so that a dashboard works in
// either mode. Every contract's meter sends the total index.
inline constexpr Value kTotalDrawn = Index("EAST", "base", "Énergie active soutirée totale");
inline constexpr Value kRmsCurrent1 =
    PhaseCurrent("IRMS1", "intensity", "Courant efficace phase 1");

constexpr Value ApparentPower(std::string_view label, std::string_view id,
                              std::string_view description) {
  return Measurement(label, id, description, 5, "VA", "apparent_power", "mdi:home-lightning-bolt");
}

inline constexpr Value kApparentPowerDrawn =
    ApparentPower("SINSTS", "ap", "Puissance apparente soutirée");

// The standard-mode labels of the service's own document, in its order.
inline constexpr std::array<const Value*, 3> kStandardCatalogue{&kTotalDrawn, &kRmsCurrent1,
                                                                &kApparentPowerDrawn};

inline constexpr Value kSupplierIndex1 =
    Index("EASF01", "easf01", "Énergie soutirée fournisseur index 1");
inline constexpr Value kSupplierIndex2 =
    Index("EASF02", "easf02", "Énergie soutirée fournisseur index 2");
inline constexpr Value kSupplierIndex3 =
    Index("EASF03", "easf03", "Énergie soutirée fournisseur index 3");
inline constexpr Value kSupplierIndex4 =
    Index("EASF04", "easf04", "Énergie soutirée fournisseur index 4");
inline constexpr Value kSupplierIndex5 =
    Index("EASF05", "easf05", "Énergie soutirée fournisseur index 5");
inline constexpr Value kSupplierIndex6 =
    Index("EASF06", "easf06", "Énergie soutirée fournisseur index 6");
inline constexpr Value kSupplierIndex7 =
    Index("EASF07", "easf07", "Énergie soutirée fournisseur index 7");
inline constexpr Value kSupplierIndex8 =
    Index("EASF08", "easf08", "Énergie soutirée fournisseur index 8");
inline constexpr Value kSupplierIndex9 =
    Index("EASF09", "easf09", "Énergie soutirée fournisseur index 9");
inline constexpr Value kSupplierIndex10 =
    Index("EASF10", "easf10", "Énergie soutirée fournisseur index 10");
inline constexpr Value kDistributorIndex1 =
    Index("EASD01", "easd01", "Énergie soutirée distributeur index 1");
inline constexpr Value kDistributorIndex2 =
    Index("EASD02", "easd02", "Énergie soutirée distributeur index 2");
inline constexpr Value kDistributorIndex3 =
    Index("EASD03", "easd03", "Énergie soutirée distributeur index 3");
inline constexpr Value kDistributorIndex4 =
    Index("EASD04", "easd04", "Énergie soutirée distributeur index 4");

// A producer's: what its meter counts and measures going out.
inline constexpr Value kTotalInjected = Index("EAIT", "eait", "Énergie active injectée totale");
inline constexpr Value kApparentPowerInjected =
    ApparentPower("SINSTI", "sinsti", "Puissance apparente injectée");

inline constexpr Value kRmsCurrent2 = PhaseCurrent("IRMS2", "irms2", "Courant efficace phase 2");
inline constexpr Value kRmsCurrent3 = PhaseCurrent("IRMS3", "irms3", "Courant efficace phase 3");

constexpr Value RmsVoltage(std::string_view label, std::string_view id,
                           std::string_view description) {
  return Measurement(label, id, description, 3, "V", "voltage", "mdi:sine-wave");
}

inline constexpr Value kRmsVoltage1 = RmsVoltage("URMS1", "urms1", "Tension efficace phase 1");
inline constexpr Value kRmsVoltage2 = RmsVoltage("URMS2", "urms2", "Tension efficace phase 2");
inline constexpr Value kRmsVoltage3 = RmsVoltage("URMS3", "urms3", "Tension efficace phase 3");

inline constexpr Value kApparentPowerPhase1 =
    ApparentPower("SINSTS1", "sinsts1", "Puissance apparente soutirée phase 1");
inline constexpr Value kApparentPowerPhase2 =
    ApparentPower("SINSTS2", "sinsts2", "Puissance apparente soutirée phase 2");
inline constexpr Value kApparentPowerPhase3 =
    ApparentPower("SINSTS3", "sinsts3", "Puissance apparente soutirée phase 3");

// A power of the contract, in whole kVA. No device class: Home Assistant's
// apparent power took VA alone until recently, and an older one refuses the
// sensor for its unit; without a class any unit is shown as it is.
constexpr Value ContractPower(std::string_view label, std::string_view id,
                              std::string_view description) {
  return Measurement(label, id, description, 2, "kVA", "", "mdi:gauge");
}

inline constexpr Value kReferencePower =
    ContractPower("PREF", "pref", "Puissance apparente de référence");
inline constexpr Value kCutOffPower =
    ContractPower("PCOUP", "pcoup", "Puissance apparente de coupure");

// Which of the supplier's indexes counts now: "01" to "10".
inline constexpr Value kIndexInForce{
    .ID = "ntarf",
    .Name = "NTARF",
    .Description = "Numéro de l'index tarifaire en cours",
    .Length = 2,
    .Units = "",
    .DeviceClass = "",
    .StateClass = "",
    .Default = "",
    .Icon = "mdi:counter",
};

// A name the supplier gives, padded with spaces to sixteen characters.
constexpr Value SupplierName(std::string_view label, std::string_view id,
                             std::string_view description, std::string_view icon) {
  return Value{
      .ID = id,
      .Name = label,
      .Description = description,
      .Length = 16,
      .Units = "",
      .DeviceClass = "",
      .StateClass = "",
      .Default = "",
      .Icon = icon,
      .Form = Form::kText,
      .Reading = Reading::kTrimmed,
  };
}

inline constexpr Value kPeriodName =
    SupplierName("LTARF", "ltarf", "Libellé tarif fournisseur en cours", "mdi:clock-outline");
inline constexpr Value kContractName = SupplierName(
    "NGTF", "ngtf", "Nom du calendrier tarifaire fournisseur", "mdi:file-document-outline");

// A Tempo colour, read out of the status register STGE, whose number is the
// index of its Option. Tomorrow's has the id, the name and the options of
// the historic DEMAIN, so that a dashboard works in either mode.
constexpr Value TempoColour(std::string_view id, std::string_view description,
                            std::string_view icon, Reading reading) {
  return Value{
      .ID = id,
      .Name = "STGE",
      .Description = description,
      .Length = 8,
      .Units = "",
      .DeviceClass = "enum",
      .StateClass = "",
      .Default = "",
      .Icon = icon,
      .Form = Form::kHex,
      .Options = kTomorrowColours,
      .Reading = reading,
  };
}

inline constexpr Value kTempoColourToday =
    TempoColour("aujourdhui", "Couleur Tempo du jour", "mdi:calendar-today", Reading::kTempoToday);
inline constexpr Value kTempoColourTomorrow = TempoColour(
    kTomorrowColour.ID, kTomorrowColour.Description, kTomorrowColour.Icon, Reading::kTempoTomorrow);

// Every entry of both modes, to find one by its label. The labels of the two
// modes never meet; STGE is the only label with two entries.
inline constexpr std::array<const Value*, 55> kEveryValue{
    &kBase,
    &kInstantaneousCurrent,
    &kApparentPower,
    &kHeuresCreusesOffPeak,
    &kHeuresCreusesPeak,
    &kEjpNormal,
    &kEjpPeak,
    &kTempoBlueOffPeak,
    &kTempoBluePeak,
    &kTempoWhiteOffPeak,
    &kTempoWhitePeak,
    &kTempoRedOffPeak,
    &kTempoRedPeak,
    &kPhase1Current,
    &kPhase2Current,
    &kPhase3Current,
    &kMaximumPower,
    &kOvercurrentWarning,
    &kTariffPeriod,
    &kTomorrowColour,
    &kEjpNotice,
    &kTotalDrawn,
    &kRmsCurrent1,
    &kApparentPowerDrawn,
    &kSupplierIndex1,
    &kSupplierIndex2,
    &kSupplierIndex3,
    &kSupplierIndex4,
    &kSupplierIndex5,
    &kSupplierIndex6,
    &kSupplierIndex7,
    &kSupplierIndex8,
    &kSupplierIndex9,
    &kSupplierIndex10,
    &kDistributorIndex1,
    &kDistributorIndex2,
    &kDistributorIndex3,
    &kDistributorIndex4,
    &kTotalInjected,
    &kApparentPowerInjected,
    &kRmsCurrent2,
    &kRmsCurrent3,
    &kRmsVoltage1,
    &kRmsVoltage2,
    &kRmsVoltage3,
    &kApparentPowerPhase1,
    &kApparentPowerPhase2,
    &kApparentPowerPhase3,
    &kReferencePower,
    &kCutOffPower,
    &kIndexInForce,
    &kPeriodName,
    &kContractName,
    &kTempoColourToday,
    &kTempoColourTomorrow,
};

}  // namespace wattlark::linky
