#pragma once

// Just enough MQTT v5 written out by hand for tests that must not depend on
// the client's own codec: a subscriber that checks what a broker holds, and
// transport tests that prove a broker is reached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/login.hpp"

namespace wattlark::testing {

// A two-byte length and the text.
inline void AppendRawString(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.append(text);
}

// A whole packet: the first byte, the remaining length, the body.
inline std::string RawPacket(unsigned char header, std::string_view body) {
  std::string out(1, static_cast<char>(header));
  std::size_t length = body.size();
  do {
    auto byte = static_cast<unsigned char>(length % 128);
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
  out.append(body);
  return out;
}

struct RawConnectOptions {
  bool cleanStart = true;
  std::uint16_t keepAlive = 0;  // seconds; 0 turns it off
  std::optional<Login> login;
};

// CONNECT v5 with no properties and an empty client identifier (the broker
// assigns one).
inline std::string RawConnectPacket(const RawConnectOptions& options = {}) {
  std::string body;
  AppendRawString(body, "MQTT");
  body.push_back(5);
  body.push_back(static_cast<char>((options.cleanStart ? 0x02 : 0) | (options.login ? 0xc0 : 0)));
  body.push_back(static_cast<char>(options.keepAlive >> 8));
  body.push_back(static_cast<char>(options.keepAlive & 0xff));
  body.push_back(0);  // no properties
  AppendRawString(body, "");
  if (options.login) {
    AppendRawString(body, options.login->user);
    AppendRawString(body, options.login->password);
  }
  return RawPacket(0x10, body);
}

// SUBSCRIBE with packet id 1, QoS 0 and "retain as published".
inline std::string RawSubscribePacket(std::string_view filter) {
  std::string body("\0\x01\0", 3);
  AppendRawString(body, filter);
  body.push_back(0x08);
  return RawPacket(0x82, body);
}

// The size of the packet at the start of `bytes`, once its fixed header is
// complete.
inline std::optional<std::size_t> RawPacketSize(std::string_view bytes) {
  std::size_t length = 0;
  for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
    length |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]) & 0x7f)
              << (7 * (i - 1));
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) == 0) return i + 1 + length;
  }
  return std::nullopt;
}

}  // namespace wattlark::testing
