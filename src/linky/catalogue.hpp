#pragma once

#include <array>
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

// An energy index of a contract other than Base: nine digits of Wh.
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

// The current of one phase of a three-phase meter.
constexpr Value PhaseCurrent(std::string_view label, std::string_view id,
                             std::string_view description) {
  return Value{
      .ID = id,
      .Name = label,
      .Description = description,
      .Length = 3,
      .Units = "A",
      .DeviceClass = "current",
      .StateClass = "measurement",
      .Default = "",
      .Icon = "mdi:transmission-tower-export",
  };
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

// Every entry, to find one by its label.
inline constexpr std::array<const Value*, 21> kEveryValue{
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
};

}  // namespace wattlark::linky
