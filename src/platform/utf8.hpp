#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wattlark::platform::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct Decoded {
  char32_t rune;     // kReplacement when the bytes are not valid UTF-8
  std::size_t size;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the code point at `pos`. Overlong forms, surrogates and values above
// U+10FFFF are invalid, and then exactly one byte is consumed.
Decoded Decode(std::string_view text, std::size_t pos);

// Decodes the code point that ends just before `end`, for trimming from the right.
Decoded DecodeLast(std::string_view text, std::size_t end);

bool IsValid(std::string_view text);

void Append(std::string& out, char32_t rune);

// The Unicode White_Space set.
bool IsSpace(char32_t rune);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view text);

// Whether a code point is printable in the sense of log and %q quoting:
// letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune);

}  // namespace wattlark::platform::utf8
