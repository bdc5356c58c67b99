#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client/transport/proxy_settings.hpp"
#include "mqtt/client/transport/scheme.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client::transport {

// User information of a proxy URL, percent-decoded. Secret: never logged.
struct Credentials {
  std::string user;
  std::string password;
};

// How one connection reaches the broker.
struct ProxyRoute {
  enum class Via { kDirect, kSocks5, kHttpConnect };

  Via via = Via::kDirect;
  std::string host;  // the proxy's host (empty when direct)
  std::uint16_t port = 0;
  std::optional<Credentials> credentials;
  bool proxyResolves = false;  // socks5h: the proxy resolves the broker's name

  // "host:port" of the proxy, the only form of it that error texts show.
  std::string Address() const;
};

// The route to the broker at host:port for a transport: TCP and TLS go through
// the SOCKS5 proxy of all_proxy, "ws" through the HTTP CONNECT proxy of
// http_proxy and "wss" through that of https_proxy, unless no_proxy lists the
// host. A proxy URL that cannot be used fails with a text naming the variable,
// never its value.
Result<ProxyRoute> RouteFor(const ProxySettings& settings, TransportKind kind,
                            std::string_view host, std::uint16_t port);

}  // namespace wattlark::mqtt::client::transport
