#pragma once

#include <cctype>
#include <string>

namespace wattlark::platform {

// System and library messages start with a capital ("Connection refused");
// in an error chain they follow a colon and read as lower case. A word in
// capitals ("SSL routines") is an acronym and stays as it is.
inline void LowerInitialUnlessAcronym(std::string& text) {
  const auto isUpper = [&](std::size_t i) {
    return std::isupper(static_cast<unsigned char>(text[i])) != 0;
  };
  if (text.empty() || !isUpper(0) || (text.size() > 1 && isUpper(1))) return;
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
}

}  // namespace wattlark::platform
