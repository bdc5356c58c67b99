#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client/transport/proxy_route.hpp"
#include "platform/error.hpp"

// The client side of an HTTP CONNECT tunnel (RFC 9110, 9.3.6), as pure
// functions: building the request and reading the proxy's response head. The
// I/O lives in the connector.
namespace wattlark::mqtt::client::transport {

// The longest response head we accept from a proxy.
inline constexpr std::size_t kMaxHttpConnectHeadSize = 8192;

// "CONNECT host:port HTTP/1.1" with its Host header and, given credentials,
// "Proxy-Authorization: Basic ...". `authority` is host:port, IPv6 in brackets.
std::string BuildHttpConnectRequest(std::string_view authority, const Credentials* credentials);

// How many bytes may be read next without reading past the blank line that
// ends the response head, whatever the proxy sends: the bytes after it belong
// to the tunnel. Zero once the head is complete.
std::size_t SafeHttpConnectReadSize(std::string_view headSoFar);

// Checks a complete head's status line: success for any 2xx status. A refusal
// fails with the status and the proxy's reason phrase, made printable
// ("407 Proxy Authentication Required").
std::optional<Error> ParseHttpConnectResponse(std::string_view head);

// RFC 4648 base64, for the Basic credentials.
std::string Base64(std::string_view bytes);

}  // namespace wattlark::mqtt::client::transport
