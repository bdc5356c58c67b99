/*
 * Runs a topic through a chain of tests and returns an error for the first one that fails, or
 * nothing when all pass. The order matters: emptiness and size come first because they are cheap,
 * and the UTF-8 check precedes the walk that decodes code points. Helpers hold the refused ranges
 * and build the error text.
 */
#include "mqtt/client/packet/topic_name.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace wattlark::mqtt::client {
namespace {

Error invalid(std::string_view topic, std::string_view why) {
  std::string text = "invalid topic name ";
  platform::AppendQuoted(text, topic);
  text.append(": ").append(why);
  return Error(std::move(text));
}

// The code points MQTT lets a receiver treat as a malformed packet, which
// mosquitto does: control characters and Unicode non-characters.
bool refusedByBrokers(char32_t rune) {
  // The mask ignores the lowest bit and the plane, so the last two code points of every plane
  // match: 0x1FFFF & 0xFFFE is 0xFFFE.
  return (rune >= 0x01 && rune <= 0x1F) || (rune >= 0x7F && rune <= 0x9F) ||
         (rune >= 0xFDD0 && rune <= 0xFDEF) || (rune & 0xFFFE) == 0xFFFE;
}

std::string codePoint(char32_t rune) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(rune));
  return text;
}

}  // namespace

std::optional<Error> ValidateTopicName(std::string_view topic) {
  if (topic.empty()) return invalid(topic, "empty");
  // Leaves the topic out of the text, which would otherwise carry over 65535 bytes of it.
  if (topic.size() > 0xFFFF) return Error("invalid topic name: longer than 65535 bytes");
  if (!platform::IsValidUtf8(topic)) return invalid(topic, "not valid UTF-8");
  if (topic.find('\0') != std::string_view::npos) return invalid(topic, "holds U+0000");
  // U+0000 is already ruled out here; refusedByBrokers starts at 0x01 and would let it through.
  for (std::size_t pos = 0; pos < topic.size();) {
    const auto decoded = platform::DecodeRune(topic, pos);
    if (refusedByBrokers(decoded.rune)) return invalid(topic, "holds " + codePoint(decoded.rune));
    pos += decoded.size;
  }
  if (topic.find('+') != std::string_view::npos) return invalid(topic, "holds the wildcard \"+\"");
  if (topic.find('#') != std::string_view::npos) return invalid(topic, "holds the wildcard \"#\"");
  // 200 separators still pass, 201 do not.
  if (static_cast<std::size_t>(std::ranges::count(topic, '/')) > kMaxTopicSeparators) {
    return invalid(topic, "holds more than " + std::to_string(kMaxTopicSeparators) + " \"/\"");
  }
  return std::nullopt;
}

}  // namespace wattlark::mqtt::client
