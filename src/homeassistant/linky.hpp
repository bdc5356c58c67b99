#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "homeassistant/homeassistant.hpp"
#include "linky/value.hpp"

namespace wattlark::homeassistant {

// The discovery document and the topic Home Assistant expects it on.
struct DiscoveryPayload {
  std::string topic;  // "homeassistant/device/<device id>/config"
  Discovery document;
};

// Builds the discovery document of this installation: one device and one
// sensor per catalogue value, in catalogue order (a later value with the same
// ID replaces an earlier one). The device id is used as given: it is neither
// checked nor escaped in topics, so a "/" in it adds topic levels.
DiscoveryPayload LinkyDiscoveryPayload(std::string_view version, std::string_view deviceId,
                                       linky::Values values);

// What the second document's object id adds to the device id.
inline constexpr std::string_view kMeterDocumentSuffix = "_meter";

// "homeassistant/device/<device id>_meter/config": the topic of the second
// document. Home Assistant reads "<device id>_meter" as the document's object
// id (or, for a device id "node/object", "object_meter" under the same node).
std::string MeterDiscoveryTopic(std::string_view deviceId);

// The second document: the sensors of `values` (the contract's and the
// phases' that the meter shows, linky::MeterSensors) under the same device as
// LinkyDiscoveryPayload's, with the same availability, device and origin.
DiscoveryPayload MeterDiscoveryPayload(std::string_view version, std::string_view deviceId,
                                       linky::Values values);

// "tavrin/wattlark/<device id>/<value ID>"
std::string StateTopic(std::string_view deviceId, const linky::Value& value);

// Home Assistant reads the device id out of the discovery topic and ignores
// the document, with a warning in its own log, unless the id is made of ASCII
// letters, digits, "_" and "-". It also takes two such parts joined by one "/"
// (as a node id and an object id, its TOPIC_MATCHER), so such an id is
// accepted too. The first character that breaks the rule: one UTF-8 sequence,
// or one byte that is not UTF-8; for an empty id, an empty text. Nothing when
// Home Assistant accepts the id.
std::optional<std::string_view> CharacterHomeAssistantIgnores(std::string_view deviceId);

}  // namespace wattlark::homeassistant
