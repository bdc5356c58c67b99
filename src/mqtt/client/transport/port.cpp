/*
 * Converts ports between text and number for URLs, proxy settings and error texts. Parsing is
 * strict, and the formatter brackets any host that contains a colon.
 */
#include "mqtt/client/transport/port.hpp"

#include <charconv>

namespace wattlark::mqtt::client::transport {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Overflow such as "65536" sets ec, trailing text such as "80x" leaves end short of the text's
  // end, and zero is excluded by hand.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

Result<std::optional<std::uint16_t>> UrlPort(const platform::Url& url) {
  if (!url.HasPort() || url.Port().empty()) return std::nullopt;
  auto port = ParsePort(url.Port());
  if (!port) return Fail(Error("invalid port \"" + std::string(url.Port()) + "\""));
  return port;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  // The host must come without brackets, since "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace wattlark::mqtt::client::transport
