#include "platform/url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "platform/quote.hpp"

namespace wattlark::platform {
namespace {

// Text that failed to parse, with whatever a person would read as a password
// masked: in "scheme://user:password@host/...", the bytes after the first ':'
// of the user information, up to the last '@' before the path. A text
// without "//" is taken as all authority, so "user:password@host" is masked
// too.
std::string maskApparentPassword(std::string_view text) {
  const std::size_t slashes = text.find("//");
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    // The text may hold a password: the error is logged.
    return Fail(
        Error("parse " + Quote(maskApparentPassword(text)) + ": " + parsed.error().message()));
  }
  // RFC 3986 (3.3): after an authority the path is empty or starts with "/".
  // Boost.URL 1.81 takes "host:1x" as the port "1" and the path "x" (and
  // "host:port" as an empty port and the path "port"), so the text after the
  // host is checked here. It may hold the rest of a password written with a
  // bare "@", hence the masked text and no quote of the port itself.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      !parsed->encoded_path().starts_with('/')) {
    return Fail(Error(
        "parse " + Quote(maskApparentPassword(text)) + ": " +
        (parsed->has_port() ? "the port is not a number" : "unexpected text after the host")));
  }
  return Url(boost::urls::url(*parsed));
}

std::string Url::Host() const {
  if (url_.host_type() == boost::urls::host_type::ipv6) return url_.host_ipv6_address().to_string();
  return url_.host();
}

std::string Url::Redacted() const {
  if (!url_.has_password()) return String();
  boost::urls::url masked = url_;
  masked.set_password("xxxxx");
  return std::string(masked.buffer());
}

}  // namespace wattlark::platform
