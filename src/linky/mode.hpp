#pragma once

#include <string_view>

#include "platform/serial_port.hpp"

namespace wattlark::linky {

// The two tele-information modes a meter can be set to. They differ in the
// line's speed, in the byte that separates the fields of a data set and in
// what that data set's checksum covers.
enum class Mode { kHistoric, kStandard };

// The name the logs give the mode.
constexpr std::string_view NameOf(Mode mode) {
  return mode == Mode::kStandard ? "standard" : "historic";
}

// The serial line of each mode: 1200 or 9600 baud, both 7E1.
constexpr platform::SerialSettings LineOf(Mode mode) {
  return {.baud = mode == Mode::kStandard ? 9600 : 1200,
          .dataBits = 7,
          .parity = platform::Parity::kEven,
          .stopBits = 1};
}

// The mode to try when the other one gives nothing.
constexpr Mode OtherThan(Mode mode) {
  return mode == Mode::kStandard ? Mode::kHistoric : Mode::kStandard;
}

}  // namespace wattlark::linky
