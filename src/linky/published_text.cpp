#include "linky/published_text.hpp"

#include <charconv>
#include <cstdint>

namespace wattlark::linky {
namespace {

// The meter centres some names and left-aligns others.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The two bits at `shift` of the hexadecimal register `sent`, as the Option
// of that number; empty for a register that is no hexadecimal number.
std::string colour(const Value& value, std::string_view sent, unsigned shift) {
  std::uint32_t status = 0;
  const auto [end, error] = std::from_chars(sent.data(), sent.data() + sent.size(), status, 16);
  if (error != std::errc{} || end != sent.data() + sent.size()) return {};
  const std::size_t number = (status >> shift) & 0x3U;
  if (number >= value.Options.size()) return {};
  return std::string(value.Options[number]);
}

}  // namespace

std::string PublishedText(const Value& value, std::string_view sent) {
  switch (value.Reading) {
    case Reading::kAsSent:
      return std::string(sent);
    case Reading::kTrimmed:
      return std::string(trimmed(sent));
    case Reading::kTempoToday:
      return colour(value, sent, 24);
    case Reading::kTempoTomorrow:
      return colour(value, sent, 26);
  }
  return std::string(sent);
}

}  // namespace wattlark::linky
