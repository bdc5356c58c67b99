/*
 * Turns a Discovery record into one JSON text in a single walk over its fields. JSON() owns the
 * JsonWriter and passes it to one helper per record; each helper writes a whole object, so its
 * caller must have written the key just before. The order of the calls fixes the order of the
 * members in the document.
 */
#include "homeassistant/homeassistant.hpp"

#include "homeassistant/json_writer.hpp"

namespace wattlark::homeassistant {
namespace {

// Key and value are skipped together, since a key left without a value would break the JSON.
void writeUnlessEmpty(JsonWriter& json, std::string_view key, const std::string& text) {
  if (text.empty()) return;
  json.Key(key);
  json.String(text);
}

// Tests presence, not content: an optional that holds an empty text is still written, as "".
void writeIfPresent(JsonWriter& json, std::string_view key,
                    const std::optional<std::string>& text) {
  if (!text) return;
  json.Key(key);
  json.String(*text);
}

// Home Assistant takes null for "none", and refuses an empty text.
void writeOrNull(JsonWriter& json, std::string_view key, const std::optional<std::string>& text) {
  json.Key(key);
  if (text) {
    json.String(*text);
  } else {
    json.Null();
  }
}

void writeDevice(JsonWriter& json, const Device& device) {
  json.BeginObject();
  writeIfPresent(json, "cu", device.ConfigurationUrl);
  writeIfPresent(json, "cns", device.Connections);
  // The key is written inside the test, so a device without identifiers has no "ids" member
  // instead of an empty array.
  if (!device.Identifiers.empty()) {
    json.Key("ids");
    json.BeginArray();
    for (const std::string& id : device.Identifiers)
      json.String(id);
    json.EndArray();
  }
  writeUnlessEmpty(json, "mf", device.Manufacturer);
  writeIfPresent(json, "mdl", device.Model);
  writeUnlessEmpty(json, "name", device.Name);
  writeIfPresent(json, "sa", device.SuggestedArea);
  writeUnlessEmpty(json, "sw", device.SwVersion);
  writeIfPresent(json, "hw", device.HwVersion);
  json.EndObject();
}

void writeOrigin(JsonWriter& json, const Origin& origin) {
  json.BeginObject();
  writeUnlessEmpty(json, "name", origin.Name);
  writeUnlessEmpty(json, "sw", origin.SwVersion);
  writeUnlessEmpty(json, "url", origin.SupportURL);
  json.EndObject();
}

// A sensor with neither state class nor unit gets "state_class":null but no "unit_of_meas" at all.
void writeComponent(JsonWriter& json, const Component& component) {
  json.BeginObject();
  json.Key("p");
  json.String(component.Platform);
  writeOrNull(json, "device_class", component.DeviceClass);
  writeOrNull(json, "state_class", component.StateClass);
  json.Key("unique_id");
  json.String(component.UniqueID);
  json.Key("name");
  json.String(component.Name);
  json.Key("state_topic");
  json.String(component.StateTopic);
  writeIfPresent(json, "unit_of_meas", component.UnitOfMeasurement);
  writeIfPresent(json, "icon", component.Icon);
  if (!component.Options.empty()) {
    json.Key("options");
    json.BeginArray();
    for (const std::string& option : component.Options)
      json.String(option);
    json.EndArray();
  }
  json.EndObject();
}

}  // namespace

std::string Discovery::JSON() const {
  JsonWriter json;
  json.BeginObject();
  json.Key("availability_topic");
  json.String(AvailabilityTopic);
  json.Key("qos");
  json.Integer(QualityOfService);
  // Inside this method Device and Origin name the members, not the types.
  if (Device) {
    json.Key("dev");
    writeDevice(json, *Device);
  }
  if (Origin) {
    json.Key("o");
    writeOrigin(json, *Origin);
  }
  if (!Components.empty()) {
    // std::map compares std::string keys byte by byte (as unsigned char), so
    // the bytes do not depend on the order in which sensors were added.
    json.Key("cmps");
    json.BeginObject();
    for (const auto& [key, component] : Components) {
      json.Key(key);
      writeComponent(json, component);
    }
    json.EndObject();
  }
  json.EndObject();
  // Take() can only be called on an rvalue, hence the move; json gives up its text and must not be
  // used afterwards.
  return std::move(json).Take();
}

}  // namespace wattlark::homeassistant
