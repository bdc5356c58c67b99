#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wattlark::platform {

inline constexpr char32_t kReplacementRune = U'\uFFFD';

struct DecodedRune {
  char32_t rune;     // kReplacementRune when the bytes are not valid UTF-8
  std::size_t size;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the code point at `pos`. Overlong forms, surrogates and values above
// U+10FFFF are invalid, and then exactly one byte is consumed.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

// Decodes the code point that ends just before `end`, for trimming from the right.
DecodedRune DecodeLastRune(std::string_view text, std::size_t end);

bool IsValidUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t rune);

// The Unicode White_Space set.
bool IsUnicodeSpace(char32_t rune);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view TrimUnicodeSpace(std::string_view text);

// Whether a code point is printable in the sense of log and %q quoting:
// letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t rune);

}  // namespace wattlark::platform
