/*
 * Appends JSON tokens to one string and works out from two pieces of state when a comma is due.
 * hasMembers_ is a stack with a flag per open container, and afterKey_ says that the next value
 * belongs to a key. Keys and values pass through beginValue() before they append; the End calls
 * just close and pop, so they need an open container.
 */
#include "homeassistant/json_writer.hpp"

#include <charconv>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace wattlark::homeassistant {
namespace {

void appendUnicodeEscape(std::string& out, char32_t rune) {
  out.append("\\u");
  platform::AppendHex(out, rune, 4);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    // Where char is signed, a byte from 0x80 up would be negative without this cast and miss the
    // test below.
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const platform::DecodedRune decoded = platform::DecodeRune(text, pos);
      if (!decoded.valid) {
        appendUnicodeEscape(out, platform::kReplacementRune);
      } else if (decoded.rune == U'\u2028' || decoded.rune == U'\u2029') {
        appendUnicodeEscape(out, decoded.rune);
      } else {
        out.append(text.substr(pos, decoded.size));
      }
      // Skips the whole decoded sequence; the ++pos at the end serves one-byte characters.
      pos += decoded.size;
      continue;
    }
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, byte);
        break;
      default:
        if (byte < 0x20) {
          appendUnicodeEscape(out, byte);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++pos;
  }
  out.push_back('"');
}

// For {"a":1,"b":2}, Key("a") finds the flag false and sets it, Integer(1) only clears afterKey_,
// and Key("b") finds the flag true and writes the comma.
void JsonWriter::beginValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasMembers_.empty()) return;
  if (hasMembers_.back()) out_.push_back(',');
  hasMembers_.back() = true;
}

void JsonWriter::BeginObject() {
  // Must come before the push, because the comma depends on the enclosing container's flag.
  beginValue();
  out_.push_back('{');
  hasMembers_.push_back(false);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  hasMembers_.pop_back();
}

void JsonWriter::BeginArray() {
  beginValue();
  out_.push_back('[');
  hasMembers_.push_back(false);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  hasMembers_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  beginValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::String(std::string_view text) {
  beginValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Integer(std::int64_t value) {
  beginValue();
  char digits[24];
  // 24 bytes hold any 64-bit integer, so to_chars cannot run short.
  const char* end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out_.append(std::string_view(digits, end));
}

void JsonWriter::Null() {
  beginValue();
  out_.append("null");
}

}  // namespace wattlark::homeassistant
