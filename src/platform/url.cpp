#include "platform/url.hpp"

#include <boost/url/parse.hpp>

#include "platform/quote.hpp"

namespace wattlark::platform {

Result<Url> Url::Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Fail(Error("parse " + Quote(text) + ": " + parsed.error().message()));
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
