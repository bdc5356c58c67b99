#include "homeassistant/linky.hpp"

#include <optional>
#include <string>
#include <vector>

#include "homeassistant/settings.hpp"
#include "platform/concat.hpp"
#include "platform/utf8.hpp"

namespace wattlark::homeassistant {
namespace {

std::optional<std::string> unlessEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool allowedInTopicId(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<std::string_view> CharacterHomeAssistantIgnores(std::string_view deviceId) {
  bool joined = false;  // one "/" seen, between two non-empty parts
  for (std::size_t pos = 0; pos < deviceId.size(); ++pos) {
    const char c = deviceId[pos];
    if (allowedInTopicId(c)) continue;
    if (c == '/' && !joined && pos > 0) {
      joined = true;
      continue;
    }
    return deviceId.substr(pos, platform::DecodeRune(deviceId, pos).size);
  }
  // An empty id, or an empty part after the "/".
  if (deviceId.empty()) return deviceId;
  if (deviceId.back() == '/') return deviceId.substr(deviceId.size() - 1);
  return std::nullopt;
}

std::string StateTopic(std::string_view deviceId, const linky::Value& value) {
  return platform::Concat({kTopicPrefix, "/", deviceId, "/", value.ID});
}

namespace {

// The document of this installation's device with one sensor per value; both
// documents share everything but their sensors, so that Home Assistant files
// the sensors of both under one device.
Discovery deviceDocument(std::string_view version, std::string_view deviceId,
                         linky::Values values) {
  Discovery discovery;
  discovery.QualityOfService = 2;
  discovery.Origin = Origin{
      .Name = "wattlark",
      .SwVersion = std::string(version),
      .SupportURL = std::string(kSupportUrl),
  };
  Device& device = discovery.Device.emplace();
  device.Identifiers = {std::string(deviceId)};
  device.Manufacturer = "Tavrin";
  device.Name = "Watt Lark";
  device.SwVersion = std::string(version);
  for (const linky::Value* value : values) {
    // Home Assistant keys its entity registry on the unique id across every
    // device: a bare "base" would clash with a second meter on the same broker,
    // or with the document an earlier device id left retained.
    std::string key = platform::Concat({deviceId, "_", value->ID});
    discovery.Components.insert_or_assign(
        key, Component{
                 .Platform = "sensor",
                 .DeviceClass = unlessEmpty(value->DeviceClass),
                 .StateClass = unlessEmpty(value->StateClass),
                 .UniqueID = key,
                 .Name = std::string(value->Description),
                 .StateTopic = StateTopic(deviceId, *value),
                 .UnitOfMeasurement = unlessEmpty(value->Units),
                 .Icon = unlessEmpty(value->Icon),
                 .Options = std::vector<std::string>(value->Options.begin(), value->Options.end()),
                 .Linky = value,
             });
  }
  discovery.AvailabilityTopic = platform::Concat({kTopicPrefix, "/", deviceId, "/available"});
  return discovery;
}

}  // namespace

DiscoveryPayload LinkyDiscoveryPayload(std::string_view version, std::string_view deviceId,
                                       linky::Values values) {
  return {
      .topic = platform::Concat({kDiscoveryPrefix, "/device/", deviceId, "/config"}),
      .document = deviceDocument(version, deviceId, values),
  };
}

std::string MeterDiscoveryTopic(std::string_view deviceId) {
  return platform::Concat(
      {kDiscoveryPrefix, "/device/", deviceId, kMeterDocumentSuffix, "/config"});
}

DiscoveryPayload MeterDiscoveryPayload(std::string_view version, std::string_view deviceId,
                                       linky::Values values) {
  return {
      .topic = MeterDiscoveryTopic(deviceId),
      .document = deviceDocument(version, deviceId, values),
  };
}

}  // namespace wattlark::homeassistant
