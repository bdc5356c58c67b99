/*
 * Judges UTF-8 by looking the lead byte up in a table of permitted byte ranges. WellFormedAt alone
 * decides what is valid; checking, sanitizing and decoding all advance or mask by the length it
 * returns. Append goes the opposite way and encodes by bit arithmetic, without the table.
 */
#include "support/utf8_reference.hpp"

#include <array>

namespace wattlark::testing::utf8 {
namespace {

struct Range {
  unsigned char low;
  unsigned char high;
};

// One row per lead-byte range: the allowed range of each following byte.
struct Row {
  Range lead;
  // Counts the lead byte too, so only the first size - 1 entries of next are read; the rest are
  // filler.
  std::size_t size;
  std::array<Range, 3> next;
};

constexpr Range kTail{0x80, 0xBF};
// The narrowed second bytes exclude overlong forms (after E0 and F0), surrogates (after ED) and
// values above U+10FFFF (after F4). Leads without a row, such as 80 to C1 and F5 to FF, are never
// valid.
constexpr std::array<Row, 8> kTable{{
    {{0xC2, 0xDF}, 2, {kTail, kTail, kTail}},
    {{0xE0, 0xE0}, 3, {Range{0xA0, 0xBF}, kTail, kTail}},
    {{0xE1, 0xEC}, 3, {kTail, kTail, kTail}},
    {{0xED, 0xED}, 3, {Range{0x80, 0x9F}, kTail, kTail}},
    {{0xEE, 0xEF}, 3, {kTail, kTail, kTail}},
    {{0xF0, 0xF0}, 4, {Range{0x90, 0xBF}, kTail, kTail}},
    {{0xF1, 0xF3}, 4, {kTail, kTail, kTail}},
    {{0xF4, 0xF4}, 4, {Range{0x80, 0x8F}, kTail, kTail}},
}};

bool in(Range range, unsigned char byte) {
  return byte >= range.low && byte <= range.high;
}

}  // namespace

// `pos` must lie inside the text. E2 82 AC matches the E1 to EC row and gives 3.
std::size_t WellFormedAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return 1;
  for (const Row& row : kTable) {
    if (!in(row.lead, lead)) continue;
    // A sequence cut off by the end of the text counts as malformed.
    if (text.size() - pos < row.size) return 0;
    for (std::size_t i = 1; i < row.size; ++i) {
      if (!in(row.next[i - 1], static_cast<unsigned char>(text[pos + i]))) return 0;
    }
    return row.size;
  }
  return 0;
}

bool IsWellFormed(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t size = WellFormedAt(text, pos);
    if (size == 0) return false;
    pos += size;
  }
  return true;
}

std::string Sanitized(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t size = WellFormedAt(text, pos);
    if (size == 0) {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte lets the next one be judged afresh: E2 82 41 becomes two
      // replacements and then "A".
      ++pos;
    } else {
      out.append(text.substr(pos, size));
      pos += size;
    }
  }
  return out;
}

char32_t CodePointAt(std::string_view text, std::size_t pos) {
  const std::size_t size = WellFormedAt(text, pos);
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (size <= 1) return lead;
  // The mask strips the length bits from the lead. For E2 82 AC, size 3 gives the mask 0x0F and
  // the value 2; the tails then make it 0x82 and 0x20AC.
  char32_t value = lead & (0x7Fu >> size);
  for (std::size_t i = 1; i < size; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
  return value;
}

// Does not check the code point: the surrogate 0xD800 comes out as ED A0 80, which WellFormedAt
// rejects.
void Append(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace wattlark::testing::utf8
