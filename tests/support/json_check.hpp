/*
 * Checks JSON by recursive descent over a string view, without building or decoding a value for
 * the caller. The methods share one position, at_, and move it past what they accept; value picks
 * the rule from the next byte, and object and array call it again for what they hold. A false from
 * a rule travels up through value to Check, which turns it into an error.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wattlark::testing {

// Checks that `text` is one JSON value (RFC 8259) and nothing else, with
// every string valid UTF-8 and free of raw control characters: what a strict
// parser such as Home Assistant's accepts. Written apart from the product's
// encoder, so that a check owes nothing to the code it checks.
class JsonCheck {
 public:
  static std::optional<Error> Check(std::string_view text) {
    JsonCheck check(text);
    if (!check.value(0)) return check.failure();
    // value skips the space before itself but not after, so trailing space is taken here. "1 2"
    // then stops at byte 2, short of the end, and fails.
    check.space();
    if (check.at_ != text.size()) return check.failure();
    return std::nullopt;
  }

 private:
  explicit JsonCheck(std::string_view text) : text_(text) {}

  Error failure() const {
    return Error("not JSON at byte " + std::to_string(at_) + ": " +
                 std::string(text_.substr(at_, 20)));
  }
  bool more() const { return at_ < text_.size(); }
  // The NUL at the end matches no byte the grammar looks for, so callers can compare without
  // testing for the end first.
  char peek() const { return more() ? text_[at_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++at_;
  }
  bool word(std::string_view w) {
    // Near the end substr gives fewer bytes, so a cut-off "tru" compares unequal.
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool digits() {
    const std::size_t from = at_;
    while (more() && peek() >= '0' && peek() <= '9')
      ++at_;
    return at_ > from;
  }

  bool value(int depth) {
    // The outermost value has depth 0, so 65 nested levels pass and the next is refused; this
    // bounds the recursion.
    if (depth > 64) return false;
    space();
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        // Any other byte, and the end of the text, lands here too and is refused for want of a
        // digit.
        return number();
    }
  }

  bool object(int depth) {
    ++at_;
    space();
    if (eat('}')) return true;
    // A comma must be followed by another member, so {"a":1,} fails at the closing brace.
    do {
      space();
      if (!string()) return false;
      space();
      if (!eat(':') || !value(depth + 1)) return false;
      space();
    } while (eat(','));
    return eat('}');
  }

  bool array(int depth) {
    ++at_;
    space();
    if (eat(']')) return true;
    do {
      if (!value(depth + 1)) return false;
      space();
    } while (eat(','));
    return eat(']');
  }

  bool number() {
    eat('-');
    // A leading zero stands alone: of "012" only the 0 is taken, and the caller then fails on the
    // "12" left over.
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    if (!eat('"')) return false;
    while (more()) {
      // Unsigned, because a plain char may be negative from 0x80 up and would then pass for a
      // control character below.
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        const char escape = peek();
        ++at_;
        if (escape == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            const char h = peek();
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos ||
                   escape == '\0') {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      if (!utf8Sequence()) return false;
    }
    return false;
  }

  // One multi-byte UTF-8 sequence: shortest form, no surrogate, at most U+10FFFF.
  bool utf8Sequence() {
    const auto lead = static_cast<unsigned char>(text_[at_]);
    std::size_t length = 0;
    char32_t rune = 0;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and
    // leads above 0xF4 would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      rune = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      rune = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      rune = lead & 0x07;
    } else {
      return false;
    }
    if (at_ + length > text_.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text_[at_ + i]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      rune = (rune << 6) | (next & 0x3F);
    }
    // The least code point that needs this length: E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    const char32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (rune < least || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
    at_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace wattlark::testing
