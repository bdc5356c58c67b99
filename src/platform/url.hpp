#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wattlark::platform {

// A parsed URL (RFC 3986). Redacted() is the only form that may reach a log
// line or an error text: it never shows a password in clear.
class Url {
 public:
  // Accepts absolute URLs and relative references ("localhost:1883" has the
  // scheme "localhost"). Fails with a text that quotes the input, password
  // masked; a port is digits only ("host:1x" fails), possibly none.
  static Result<Url> Parse(std::string_view text);

  std::string_view Scheme() const { return url_.scheme(); }
  // The host as written, percent-decoded; an IPv6 literal without its brackets.
  std::string Host() const;
  // The host as written for a network address, IPv6 literals in brackets.
  std::string HostForDisplay() const { return std::string(url_.encoded_host_and_port()); }
  // The port text as written, empty when there is none.
  std::string_view Port() const { return url_.port(); }
  bool HasPort() const { return url_.has_port(); }

  bool HasUserinfo() const { return url_.has_userinfo(); }
  std::string User() const { return url_.user(); }
  bool HasPassword() const { return url_.has_password(); }
  std::string Password() const { return url_.password(); }

  // The whole URL with the password in clear: for the wire only.
  std::string String() const { return std::string(url_.buffer()); }
  // The whole URL with any password replaced by "xxxxx".
  std::string Redacted() const;

  const boost::urls::url& Raw() const { return url_; }

 private:
  explicit Url(boost::urls::url url) : url_(std::move(url)) {}
  boost::urls::url url_;
};

}  // namespace wattlark::platform
