#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt/client/packet/varint.hpp"
#include "platform/hex.hpp"

namespace wattlark::testing {

using mqtt::client::AppendVarInt;

// Bytes from hex pairs; spaces are ignored and 'text' in quotes is taken as
// it is: Hex("00 03 'a/b'").
inline std::string Hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '\'') {
      const auto end = text.find('\'', i + 1);
      out.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// A property list with its length in front.
inline std::string PropertyList(std::string_view list) {
  std::string out;
  AppendVarInt(out, static_cast<std::uint32_t>(list.size()));
  out.append(list);
  return out;
}

// Hex pairs separated by spaces, so that a failing comparison shows where
// two packets part.
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    platform::AppendHex(out, static_cast<std::uint8_t>(c), 2);
  }
  return out;
}

}  // namespace wattlark::testing
