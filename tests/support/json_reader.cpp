/*
 * Parses a JSON text into a JsonValue tree by recursive descent. ReadJson makes a Reader for one
 * run: it checks the UTF-8 of the whole input, reads one value and requires the end of the text
 * after it. The parsing methods share pos_, the next unread byte, and fill in the value their
 * caller passes. The first failure is kept in error_ and unwinds as false up to Run, which adds
 * the position.
 */
#include "support/json_reader.hpp"

#include <cstddef>

#include "support/utf8_reference.hpp"

namespace wattlark::testing {
namespace {

// The outermost value has depth 0, so depths 0 to 64 are read and 65 is refused before the
// recursion goes on.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  Reader(std::string_view text, bool compact) : text_(text), compact_(compact) {}

  JsonRead Run() {
    JsonRead result;
    // Done before anything is parsed, so this error names byte 0 wherever the bad sequence lies.
    // The string reader relies on it when it copies whole sequences.
    if (!utf8::IsWellFormed(text_)) return failed("input is not well-formed UTF-8");
    skipSpace();
    if (!value(result.value, 0)) return failed(error_);
    skipSpace();
    // Needed for compact input such as "1 ": the value was read well, and only skipSpace has noted
    // an error.
    if (!error_.empty()) return failed(error_);
    if (pos_ != text_.size()) return failed("bytes after the value");
    result.ok = true;
    return result;
  }

 private:
  JsonRead failed(std::string what) {
    // A fresh result, so that a half-filled value never reaches the caller.
    JsonRead result;
    result.error = std::move(what) + " at byte " + std::to_string(pos_);
    return result;
  }

  bool fail(std::string what) {
    // The first error wins. In compact mode a space is noted here first, and the "value expected"
    // it leads to does not replace it.
    if (error_.empty()) error_ = std::move(what);
    return false;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // Reads without a bounds check: callers test atEnd() first.
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      if (compact_) {
        // pos_ stays on the space, so the next token fails there and the error names its place.
        fail("white space between tokens");
        return;
      }
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    if (atEnd()) return fail("value expected");
    switch (peek()) {
      case '{':
        out.kind = JsonValue::Kind::kObject;
        return object(out, depth);
      case '[':
        out.kind = JsonValue::Kind::kArray;
        return array(out, depth);
      case '"':
        out.kind = JsonValue::Kind::kString;
        return string(out.text);
      case 't':
        out.kind = JsonValue::Kind::kBool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::kBool;
        // boolean keeps its default, false.
        return literal("false");
      case 'n':
        out.kind = JsonValue::Kind::kNull;
        return literal("null");
      default:
        out.kind = JsonValue::Kind::kNumber;
        return number(out.text);
    }
  }

  // After '{' or '[': the closing byte right away, or members separated by ','.
  template <class Element>
  bool sequence(char close, Element element) {
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      // After a comma an element must follow, so "[1,]" fails on the bracket.
      if (!element()) return false;
      skipSpace();
      if (atEnd()) return fail("unterminated object or array");
      if (peek() == close) {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("',' expected");
      ++pos_;
      skipSpace();
    }
  }

  bool object(JsonValue& out, int depth) {
    return sequence('}', [&] {
      if (atEnd() || peek() != '"') return fail("member name expected");
      std::string key;
      if (!string(key)) return false;
      if (out.Find(key) != nullptr) return fail("repeated member name");
      skipSpace();
      if (atEnd() || peek() != ':') return fail("':' expected");
      ++pos_;
      skipSpace();
      out.members.push_back(JsonMember{.name = std::move(key), .value = {}});
      // The reference into members stays valid during the call, since the recursion adds only to
      // the nested value, not to this object.
      return value(out.members.back().value, depth + 1);
    });
  }

  bool array(JsonValue& out, int depth) {
    return sequence(']', [&] {
      out.items.emplace_back();
      return value(out.items.back(), depth + 1);
    });
  }

  bool hex4(char32_t& out) {
    // pos_ never exceeds the size here, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return fail("bad hex digit in \\u escape");
      }
    }
    return true;
  }

  bool escape(std::string& out) {
    if (atEnd()) return fail("unterminated escape");
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail("unknown escape");
    }
    char32_t unit;
    if (!hex4(unit)) return false;
    // A low surrogate is valid only as the second half of a pair, which is taken below; one met
    // first has no partner.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone high surrogate");
      pos_ += 2;
      char32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its low one");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::Append(out, unit);
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("raw control character in a string");
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      // A multi-byte character is copied whole, so its later bytes are never examined as if they
      // began one.
      const std::size_t size = utf8::WellFormedAt(text_, pos_);  // > 0: checked up front
      out.append(text_.substr(pos_, size));
      pos_ += size;
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9')
      ++pos_;
    return pos_ > start;
  }

  bool number(std::string& out) {
    const std::size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (!atEnd() && peek() == '0') {
      // Nothing may follow a leading zero but a fraction or an exponent: "01" ends the number
      // here, and its 1 is then an error for the caller.
      ++pos_;
    } else if (atEnd() || peek() < '1' || peek() > '9' || !digits()) {
      return fail("value expected");
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail("digits expected after '.'");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail("digits expected in the exponent");
    }
    // Kept as written, so "1.0" and "1e0" stay distinct and no precision is lost.
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  std::string_view text_;
  bool compact_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  // Values other than objects have no members and give nullptr. The pointer refers into this value
  // and lasts only while members is unchanged.
  for (const JsonMember& member : members) {
    if (member.name == key) return &member.value;
  }
  return nullptr;
}

JsonRead ReadJson(std::string_view text, bool compact) {
  return Reader(text, compact).Run();
}

}  // namespace wattlark::testing
