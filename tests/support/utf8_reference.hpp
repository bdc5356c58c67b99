#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the Unicode standard defines its well-formed byte sequences
// (Table 3-7), written apart from the product's decoder so that the two check
// each other.
namespace wattlark::testing::utf8 {

// The length of the well-formed sequence at `pos`, or 0 when none starts there.
std::size_t WellFormedAt(std::string_view text, std::size_t pos);

bool IsWellFormed(std::string_view text);

// `text` with every byte that is not part of a well-formed sequence replaced
// by U+FFFD, one replacement per byte.
std::string Sanitized(std::string_view text);

// The code point of the well-formed sequence at `pos` (WellFormedAt > 0).
char32_t CodePointAt(std::string_view text, std::size_t pos);

void Append(std::string& out, char32_t codePoint);

}  // namespace wattlark::testing::utf8
