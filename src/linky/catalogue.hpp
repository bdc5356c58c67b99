#pragma once

#include <array>

#include "linky/value.hpp"

namespace wattlark::linky {

// The values this service publishes, in the order they are announced. Only a
// frame label equal to one of these Names, byte for byte, reaches MQTT.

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

}  // namespace wattlark::linky
