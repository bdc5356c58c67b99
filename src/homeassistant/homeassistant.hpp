#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "linky/value.hpp"
#include "platform/error.hpp"

namespace wattlark::homeassistant {

// The records of a Home Assistant device-based MQTT discovery document. Fields
// are in the order their members appear in the encoded document; the comments
// give each member's key. Plain texts and lists are left out of the document
// when empty, optional ones when absent, unless a comment says otherwise.

struct Device {
  std::optional<std::string> ConfigurationUrl;  // "cu"
  std::optional<std::string> Connections;       // "cns"
  std::vector<std::string> Identifiers;         // "ids"
  std::string Manufacturer;                     // "mf"
  std::optional<std::string> Model;             // "mdl"
  std::string Name;                             // "name"
  std::optional<std::string> SuggestedArea;     // "sa"
  std::string SwVersion;                        // "sw"
  std::optional<std::string> HwVersion;         // "hw"
};

struct Origin {
  std::string Name;        // "name"
  std::string SwVersion;   // "sw"
  std::string SupportURL;  // "url"
};

// One sensor.
struct Component {
  std::string Platform;                          // "p", always written
  std::optional<std::string> DeviceClass;        // "device_class", always written: null when absent
  std::optional<std::string> StateClass;         // "state_class", always written: null when absent
  std::string UniqueID;                          // "unique_id", always written
  std::string Name;                              // "name", always written
  std::string StateTopic;                        // "state_topic", always written
  std::optional<std::string> UnitOfMeasurement;  // "unit_of_meas"
  std::optional<std::string> Icon;               // "icon"
  // "options": the states an "enum" sensor may take (Home Assistant refuses any other).
  std::vector<std::string> Options;
  // The catalogue entry this sensor publishes; shared, never encoded.
  const linky::Value* Linky = nullptr;
};

struct Discovery {
  std::string AvailabilityTopic;                // "availability_topic", always written
  int QualityOfService = 0;                     // "qos", always written
  std::optional<homeassistant::Device> Device;  // "dev"
  std::optional<homeassistant::Origin> Origin;  // "o"
  std::map<std::string, Component> Components;  // "cmps", members in ascending byte order

  // The document as compact UTF-8 JSON. Every text is escaped, so these
  // records always encode.
  std::string JSON() const;
};

}  // namespace wattlark::homeassistant
