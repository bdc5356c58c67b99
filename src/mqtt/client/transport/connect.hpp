#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "mqtt/client/transport/proxy_settings.hpp"
#include "mqtt/client/transport/transport.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt::client::transport {

// Opens a byte stream to the broker of `url`, on the executor of the calling
// coroutine, with the transport its scheme names (see KindForScheme):
// - TCP and TLS go to the URL's host and port (1883 and 8883 when it names
//   none). They pass through the SOCKS5 proxy of `proxies.allProxy`.
// - TLS verifies the server against the system's trusted roots and the URL's
//   host (name or address), sends SNI and needs TLS 1.2 or later. It never
//   falls back to plain TCP.
// - WebSocket ("ws", "wss") asks for the subprotocol "mqtt" at the URL's host,
//   port (80 or 443 by default) and path ("/" when empty), through the HTTP
//   CONNECT proxy of http_proxy ("ws") or https_proxy ("wss"); TLS and the
//   upgrade run inside the tunnel.
// no_proxy lists the hosts reached directly.
//
// A name with several addresses has them tried side by side, IPv6 and IPv4 in
// turn (RaceConnect), for the broker and for a proxy alike.
//
// Everything (name lookup, TCP, proxy, TLS, WebSocket upgrade) must finish by
// `deadline`; past it, the step under way is cancelled (a name lookup
// abandoned) and the attempt fails with an error that Is(kTimeout).
//
// An unsupported scheme fails at once with UnsupportedSchemeError(url), which
// is a complete connection-error text; every other error is the cause's own
// text ("dial tcp 127.0.0.1:1883: connection refused", "tls handshake with
// localhost: certificate verify failed: hostname mismatch"), for the caller
// to wrap with the redacted URL. No text ever holds a password.
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> Connect(
    platform::Url url, ProxySettings proxies, std::chrono::steady_clock::time_point deadline);

}  // namespace wattlark::mqtt::client::transport
