#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/client/transport/deadline.hpp"
#include "mqtt/client/transport/proxy_route.hpp"

namespace wattlark::mqtt::client::transport {

// Where the broker is, as the URL names it.
struct Target {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
};

// Opens `socket` as a TCP connection to the target: direct, or through the
// SOCKS5 proxy or HTTP CONNECT tunnel of `route`. Whatever runs on top (TLS,
// WebSocket) then talks to the broker itself. The references must outlive the
// returned awaitable.
boost::asio::awaitable<std::optional<Error>> OpenTunnel(boost::asio::ip::tcp::socket& socket,
                                                        const Target& target,
                                                        const ProxyRoute& route,
                                                        Deadline& deadline);

}  // namespace wattlark::mqtt::client::transport
