#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace wattlark::linky {

// One meter label that the service publishes, with what Home Assistant needs
// to show it. Records are static and shared by address: the discovery
// document's sensors point at them, nobody copies or changes them.
struct Value {
  std::string_view ID;           // short lower-case id: unique id and last topic level
  std::string_view Name;         // the TIC label, byte for byte as the meter writes it
  std::string_view Description;  // display name, French, UTF-8
  std::int32_t Length;           // characters of the data set's value field (descriptive)
  std::string_view Units;        // empty: no unit
  std::string_view DeviceClass;
  std::string_view StateClass;  // empty: no state class
  std::string_view Default;     // descriptive only: never substituted for a missing value
  std::string_view Icon;        // "mdi:..." or empty
};

// An ordered list of catalogue entries, by reference.
using Values = std::span<const Value* const>;

}  // namespace wattlark::linky
