/*
 * Picks the proxy variable that fits a connection's transport and turns its value into a route. An
 * unset variable or a host on the exclusion list yields a default route, which means direct;
 * otherwise the value is parsed and checked against the schemes that variable allows. Nothing is
 * cached, so each call works from the settings it is given.
 */
#include "mqtt/client/transport/proxy_route.hpp"

#include "mqtt/client/transport/no_proxy.hpp"
#include "mqtt/client/transport/port.hpp"
#include "platform/ascii.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

constexpr std::uint16_t kSocksDefaultPort = 1080;
constexpr std::uint16_t kHttpDefaultPort = 80;

// Parses a proxy URL. Error texts name the variable only: its value may hold a password.
Result<ProxyRoute> parseProxy(std::string_view variable, std::string_view value) {
  auto fail = [&](std::string_view what) {
    return Fail(Error(std::string(variable) + ": " + std::string(what)));
  };
  auto url = platform::Url::Parse(value);
  if (!url) return fail("invalid proxy url");

  ProxyRoute route;
  const std::string scheme = platform::AsciiLower(url->Scheme());
  // The variable's name selects the protocol: all_proxy takes SOCKS schemes only, the others plain
  // "http" only. Each branch also sets the default port, which a port in the URL replaces further
  // down.
  if (variable == "all_proxy") {
    if (scheme != "socks5" && scheme != "socks5h") {
      return fail("unsupported proxy scheme \"" + scheme + "\" (want socks5 or socks5h)");
    }
    route.via = ProxyRoute::Via::kSocks5;
    route.proxyResolves = scheme == "socks5h";
    route.port = kSocksDefaultPort;
  } else {
    if (scheme != "http") return fail("unsupported proxy scheme \"" + scheme + "\" (want http)");
    route.via = ProxyRoute::Via::kHttpConnect;
    route.port = kHttpDefaultPort;
  }

  route.host = url->Host();
  if (route.host.empty()) return fail("missing proxy host");
  if (url->HasPort() && !url->Port().empty()) {
    auto port = ParsePort(url->Port());
    if (!port) return fail("invalid proxy port");
    route.port = *port;
  }
  if (url->HasUserinfo()) route.credentials = Credentials{url->User(), url->Password()};
  return route;
}

}  // namespace

std::string ProxyRoute::Address() const {
  return JoinHostPort(host, port);
}

Result<ProxyRoute> RouteFor(const ProxySettings& settings, TransportKind kind,
                            std::string_view host, std::uint16_t port) {
  std::string_view variable;
  std::string value;
  switch (kind) {
    case TransportKind::kTcp:
    case TransportKind::kTls:
      variable = "all_proxy";
      value = settings.allProxy;
      break;
    case TransportKind::kWebSocket:
      variable = "http_proxy";
      value = settings.httpProxy;
      break;
    case TransportKind::kWebSocketTls:
      variable = "https_proxy";
      value = settings.httpsProxy;
      break;
  }
  // The exclusion check runs before any parsing, so a malformed proxy URL causes no error for a
  // host that bypasses the proxy.
  if (value.empty() || BypassesProxy(settings.noProxy, host, port)) return ProxyRoute{};
  // A bare "host:port" is the usual way to name an HTTP proxy.
  if (variable != "all_proxy" && value.find("://") == std::string::npos) value = "http://" + value;
  return parseProxy(variable, value);
}

}  // namespace wattlark::mqtt::client::transport
