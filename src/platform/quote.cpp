/*
 * Escapes text for log lines and messages, and decides when a value can go without quotes. Both
 * walks settle plain ASCII byte by byte and hand non-ASCII text to the UTF-8 decoder, advancing by
 * the size it reports. Quote is AppendQuoted into a fresh string.
 */
#include "platform/quote.hpp"

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace wattlark::platform {

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));  // the common case, kept fast
      ++pos;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text, pos);
    pos += decoded.size;
    // byte was taken before pos moved, so a stray 0xFF is written as \xff.
    if (!decoded.valid) {
      out.append("\\x");
      AppendHex(out, byte, 2);
      continue;
    }
    const char32_t rune = decoded.rune;
    // Each continue here goes on with the outer loop, so a short escape never reaches the
    // printable test below.
    switch (rune) {
      case U'"':
        out.append("\\\"");
        continue;
      case U'\\':
        out.append("\\\\");
        continue;
      case U'\a':
        out.append("\\a");
        continue;
      case U'\b':
        out.append("\\b");
        continue;
      case U'\f':
        out.append("\\f");
        continue;
      case U'\n':
        out.append("\\n");
        continue;
      case U'\r':
        out.append("\\r");
        continue;
      case U'\t':
        out.append("\\t");
        continue;
      case U'\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (IsPrintable(rune)) {
      // pos is already past the rune, so its bytes start decoded.size earlier.
      out.append(text.substr(pos - decoded.size, decoded.size));
    } else if (rune < 0x20 || rune == 0x7F) {
      // Control characters with no short escape end up here, such as 0x1B, written as \x1b.
      out.append("\\x");
      AppendHex(out, rune, 2);
    } else if (rune < 0x10000) {
      out.append("\\u");
      AppendHex(out, rune, 4);
    } else {
      out.append("\\U");
      AppendHex(out, rune, 8);
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

// Stops at the first character that calls for quotes: "a b" and "k=v" give true, "tty0" gives
// false.
bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // A backslash alone does not force quotes, yet it is escaped once something else does.
      if (byte <= 0x20 || byte == 0x7F || byte == '"' || byte == '=') return true;
      ++pos;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text, pos);
    if (!decoded.valid || IsUnicodeSpace(decoded.rune) || !IsPrintable(decoded.rune)) return true;
    pos += decoded.size;
  }
  return false;
}

}  // namespace wattlark::platform
