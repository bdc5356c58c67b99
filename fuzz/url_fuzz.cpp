// URL handling on arbitrary text: Parse, the accessors, String and Redacted.
//
// - A parsed URL serialises back to the very text it came from.
// - Redacted is String with the password, and only the password, replaced by
//   "xxxxx"; it parses again to the same URL but for that.
// - A text that does not parse yields an error that never shows its password.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/quote.hpp"
#include "platform/url.hpp"
#include "support/bytes.hpp"
#include "support/check.hpp"

namespace wattlark::fuzz {
namespace {

constexpr std::string_view kMask = "xxxxx";

void checkParsed(std::string_view text, const platform::Url& url) {
  const boost::urls::url& raw = url.Raw();
  const std::string wire = url.String();
  Check(wire == text, "String() is the text that was parsed");
  auto again = platform::Url::Parse(wire);
  Check(again.has_value() && again->String() == wire, "String() parses to itself");

  // Every accessor on every shape of URL.
  (void)url.Scheme();
  (void)url.Host();
  (void)url.HostForDisplay();
  (void)url.Port();
  (void)url.User();
  (void)url.Password();

  const std::string redacted = url.Redacted();
  if (!url.HasPassword()) {
    Check(redacted == wire, "without a password Redacted() is String()");
    return;
  }
  // The authority starts after "//", which follows the scheme and its ':' if any.
  const std::size_t authority = (raw.has_scheme() ? raw.scheme().size() + 1 : 0) + 2;
  const std::size_t passwordAt = authority + raw.encoded_user().size() + 1;
  const std::size_t passwordEnd = passwordAt + raw.encoded_password().size();
  Check(wire.substr(passwordAt - 1, 1) == ":" && wire.substr(passwordEnd, 1) == "@",
        "the password sits between ':' and '@'");
  const std::string want =
      wire.substr(0, passwordAt) + std::string(kMask) + wire.substr(passwordEnd);
  Check(redacted == want, "Redacted() replaces the password and nothing else");

  auto masked = platform::Url::Parse(redacted);
  Check(masked.has_value(), "Redacted() parses");
  Check(masked->Password() == kMask && masked->User() == url.User() &&
            masked->Scheme() == url.Scheme() && masked->HostForDisplay() == url.HostForDisplay() &&
            masked->Raw().encoded_resource() == raw.encoded_resource(),
        "Redacted() is the same URL but for its password");
}

// Where a person would see a password in text that does not parse:
// "scheme://user:PASSWORD@host...". Empty when there is none to see.
std::string_view apparentPassword(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return {};
  std::string_view authority = text.substr(slashes + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

bool plainAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void checkRefused(std::string_view text, const Error& error) {
  const std::string& message = error.Text();
  Check(message.starts_with("parse \""), "the error names what failed");
  Check(message.find('\n') == std::string::npos, "the error is one line");
  // A password that quoting leaves as it is, long enough not to be found by
  // chance in the rest of the message, and that the text around it, quoted
  // with the mask in its place, does not spell by itself ("\x01Qho" holds
  // "x01Qho", "xxxxx@host" holds "xxx@ho").
  const std::string_view password = apparentPassword(text);
  if (password.size() < 6 || !plainAscii(password) || password.find(kMask) != std::string::npos) {
    return;
  }
  const std::size_t at = static_cast<std::size_t>(password.data() - text.data());
  const std::string others = platform::Quote(std::string(text.substr(0, at)) + std::string(kMask) +
                                             std::string(text.substr(at + password.size())));
  if (others.find(password) != std::string::npos) return;
  // The quoted text, without the parser's own words after it.
  const std::string_view quoted = std::string_view(message).substr(0, message.rfind("\": "));
  Check(quoted.find(password) == std::string_view::npos, "a refused URL never shows its password");
}

}  // namespace
}  // namespace wattlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wattlark;
  const std::string_view text = fuzz::AsText(data, size);
  auto url = platform::Url::Parse(text);
  if (url) {
    fuzz::checkParsed(text, *url);
  } else {
    fuzz::checkRefused(text, url.error());
  }
  return 0;
}
