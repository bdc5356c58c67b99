#include "platform/utf8.hpp"

namespace wattlark::platform {
namespace {

constexpr DecodedRune kInvalid{kReplacementRune, 1, false};

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t left = text.size() - pos;
  const unsigned char lead = bytes[pos];
  if (lead < 0x80) return {lead, 1, true};

  std::size_t size;
  char32_t rune;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, rune = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, rune = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, rune = lead & 0x07u, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  if (left < size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char next = bytes[pos + i];
    if (!IsContinuation(next)) return kInvalid;
    rune = (rune << 6) | (next & 0x3Fu);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, size, true};
}

DecodedRune DecodeLastRune(std::string_view text, std::size_t end) {
  // A code point is at most four bytes long: try the longest plausible start first.
  const std::size_t earliest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = end - 1;; --start) {
    const auto byte = static_cast<unsigned char>(text[start]);
    if (!IsContinuation(byte)) {
      const DecodedRune decoded = DecodeRune(text.substr(0, end), start);
      if (decoded.valid && start + decoded.size == end) return decoded;
      return kInvalid;
    }
    if (start == earliest) return kInvalid;
  }
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune decoded = DecodeRune(text, pos);
    if (!decoded.valid) return false;
    pos += decoded.size;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return rune >= U'\u2000' && rune <= U'\u200A';
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune decoded = DecodeRune(text, begin);
    if (!decoded.valid || !IsUnicodeSpace(decoded.rune)) break;
    begin += decoded.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const DecodedRune decoded = DecodeLastRune(text, end);
    if (!decoded.valid || !IsUnicodeSpace(decoded.rune)) break;
    end -= decoded.size;
  }
  return text.substr(begin, end - begin);
}

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune < 0xA0) return false;           // C1 controls
  if (IsUnicodeSpace(rune)) return false;  // only the ASCII space counts as printable
  switch (rune) {
    case U'\u00AD':  // soft hyphen and the other format characters are invisible
    case U'\u061C':
    case U'\u180E':
    case U'\uFEFF':
      return false;
    default:
      break;
  }
  if ((rune >= 0x200B && rune <= 0x200F) || (rune >= 0x202A && rune <= 0x202E) ||
      (rune >= 0x2060 && rune <= 0x206F)) {
    return false;
  }
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;    // private use
  if (rune >= 0xFFF9 && rune <= 0xFFFB) return false;    // interlinear annotation
  if ((rune & 0xFFFE) == 0xFFFE) return false;           // noncharacters U+xxFFFE/F
  if (rune >= 0xFDD0 && rune <= 0xFDEF) return false;    // noncharacters
  if (rune >= 0xE0000 && rune <= 0xE007F) return false;  // tag characters
  if (rune >= 0xF0000) return false;                     // supplementary private use
  return true;
}

}  // namespace wattlark::platform
