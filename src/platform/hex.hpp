#pragma once

#include <cstdint>
#include <string>

namespace wattlark::platform {

// Appends the low `digits` hex digits of `value`, most significant first and
// in lower case: the form of escapes (\x7f, \u00e9), digests and protocol bytes.
inline void AppendHex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace wattlark::platform
