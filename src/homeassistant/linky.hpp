#pragma once

#include <string>
#include <string_view>

#include "homeassistant/homeassistant.hpp"
#include "linky/value.hpp"

namespace wattlark::homeassistant {

// The discovery document and the topic Home Assistant expects it on.
struct DiscoveryPayload {
  std::string Topic;  // "homeassistant/device/<device id>/config"
  Discovery Document;
};

// Builds the discovery document of this installation: one device and one
// sensor per catalogue value, in catalogue order (a later value with the same
// ID replaces an earlier one). The device id is used as given: it is neither
// checked nor escaped in topics, so a "/" in it adds topic levels.
DiscoveryPayload LinkyDiscoveryPayload(std::string_view version, std::string_view deviceId,
                                       linky::Values values);

// "tavrin/wattlark/<device id>/<value ID>"
std::string StateTopic(std::string_view deviceId, const linky::Value& value);

}  // namespace wattlark::homeassistant
