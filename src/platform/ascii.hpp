#pragma once

#include <string>
#include <string_view>

namespace wattlark::platform {

// `text` with the ASCII capitals A-Z made lower case and every other byte as
// it is. Names on the wire (URL schemes, host names, NO_PROXY entries) match
// without case in ASCII only: this depends on no locale and never changes a
// byte of a UTF-8 sequence.
inline std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace wattlark::platform
