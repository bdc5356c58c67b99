#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace wattlark::linky {

// What a right value of a label looks like; anything else is held back.
enum class Form : std::uint8_t {
  kDigits,  // exactly Length decimal digits, leading zeros kept ("002563451")
  kOption,  // one of Options, byte for byte ("HCJB")
  kText,    // printable ASCII, spaces included, at most Length characters ("  HEURE  PLEINE")
  kHex,     // exactly Length hexadecimal digits ("003A0001")
};

// How a value that has its form becomes the text published for it
// (PublishedText in linky/published_text.hpp).
enum class Reading : std::uint8_t {
  kAsSent,         // byte for byte, leading zeros kept
  kTrimmed,        // without the spaces the meter pads a name with
  kTempoToday,     // bits 24-25 of a status register: the Option of that number
  kTempoTomorrow,  // bits 26-27, the same
};

// One meter label that the service publishes, with what Home Assistant needs
// to show it. Records are static and shared by address: the discovery
// document's sensors point at them, nobody copies or changes them.
struct Value {
  std::string_view ID;           // short lower-case id: unique id and last topic level
  std::string_view Name;         // the TIC label, byte for byte as the meter writes it
  std::string_view Description;  // display name, French, UTF-8
  std::int32_t Length;           // characters of the data set's value field
  std::string_view Units;        // empty: no unit
  std::string_view DeviceClass;  // empty: none
  std::string_view StateClass;   // empty: no state class
  // What a frame without the label means, for a label the meter sends only
  // now and then (ADPS, only while the current is exceeded: "0"). Published
  // for an announced sensor when a frame lacks it; empty: the last value stays.
  std::string_view Default;
  std::string_view Icon;  // "mdi:..." or empty
  linky::Form Form = linky::Form::kDigits;
  // Every value the meter's maker documents, for Home Assistant's enum sensor,
  // which refuses any other: kOption checks the value against them; a decoded
  // Reading yields one of them.
  std::span<const std::string_view> Options{};
  linky::Reading Reading = linky::Reading::kAsSent;
};

// An ordered list of catalogue entries, by reference.
using Values = std::span<const Value* const>;

// An energy index: Home Assistant's "total_increasing" takes any drop for a
// new meter and books the whole index again, so such a value must never go
// back by mistake.
constexpr bool IsIndex(const Value& value) {
  return value.StateClass == "total_increasing";
}

}  // namespace wattlark::linky
