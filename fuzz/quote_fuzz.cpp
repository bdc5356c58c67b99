// The quoting of log values and %q texts, on arbitrary bytes: the quoted form
// must read back to exactly the bytes quoted, and be one printable line, so
// that whatever a meter, a broker or a file sends cannot forge or cut a log
// line. A value written bare (NeedsQuoting false) must be just as harmless.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/quote.hpp"
#include "support/bytes.hpp"
#include "support/check.hpp"
#include "support/utf8_reference.hpp"

namespace wattlark::fuzz {
namespace {

namespace utf8 = testing::utf8;

std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the quoter writes lower-case hex only
    }
  }
  return value;
}

// Reads a quoted text back, the way Go's strconv.Unquote does.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t pos = 0; pos < quoted.size();) {
    const char c = quoted[pos];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (pos + 1 >= quoted.size()) return std::nullopt;
    const char kind = quoted[pos + 1];
    pos += 2;
    std::size_t digits = 0;
    switch (kind) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        out.push_back('"');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (quoted.size() - pos < digits) return std::nullopt;
    const auto value = hexValue(quoted.substr(pos, digits));
    pos += digits;
    if (!value) return std::nullopt;
    if (kind == 'x') {
      out.push_back(static_cast<char>(*value));
    } else {
      if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
      utf8::Append(out, static_cast<char32_t>(*value));
    }
  }
  return out;
}

// No byte that could end or bend a line on a terminal or in a log file:
// ASCII controls, DEL, and the C1 controls and line separators of Unicode.
bool oneQuietLine(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F) return false;
    const std::size_t size = utf8::WellFormedAt(text, pos);
    if (size == 0) return false;
    const char32_t rune = utf8::CodePointAt(text, pos);
    if ((rune >= 0x80 && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029) return false;
    pos += size;
  }
  return true;
}

}  // namespace
}  // namespace wattlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wattlark;
  using fuzz::Check;
  const std::string_view text = fuzz::AsText(data, size);

  const std::string quoted = platform::Quote(text);
  Check(fuzz::oneQuietLine(quoted), "a quoted text is one printable line of UTF-8");
  Check(fuzz::unquote(quoted) == std::string(text), "a quoted text reads back as the bytes quoted");
  std::string appended = "prefix ";
  platform::AppendQuoted(appended, text);
  Check(appended == "prefix " + quoted, "AppendQuoted appends what Quote returns");

  if (!platform::NeedsQuoting(text)) {
    Check(!text.empty() && fuzz::oneQuietLine(text), "a bare value is one printable line");
    Check(text.find_first_of(" \"=") == std::string_view::npos,
          "a bare value holds no space, quote or '=' that would split key=value");
  }
  return 0;
}
