#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt::client::transport {

enum class TransportKind { kTcp, kTls, kWebSocket, kWebSocketTls };

// The transport for a broker URL's scheme, compared without regard to case;
// an empty scheme means TCP. Nothing for a scheme we do not speak.
std::optional<TransportKind> KindForScheme(std::string_view scheme);

// The port of a broker URL that names none: the standard one of its
// transport (1883 MQTT, 8883 MQTT over TLS, 80 and 443 for WebSocket).
std::uint16_t DefaultPort(TransportKind kind);

// "unsupported scheme (ftp) user in url ftp://...": the whole text of a
// connection error for a URL whose scheme has no transport. The URL appears
// redacted.
Error UnsupportedSchemeError(const platform::Url& url);

}  // namespace wattlark::mqtt::client::transport
