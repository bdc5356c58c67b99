/*
 * Maps a broker URL's scheme to a transport kind through one table, and a kind to the port used
 * when the URL names none. A scheme the table lacks yields nothing, and UnsupportedSchemeError
 * words that outcome for the user.
 */
#include "mqtt/client/transport/scheme.hpp"

#include <array>
#include <string>

#include "platform/ascii.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

struct SchemeKind {
  std::string_view scheme;
  TransportKind kind;
};

// Keys must be lower case: KindForScheme lowers its argument but not the entries, so a key with a
// capital would never match.
constexpr std::array kSchemes{
    SchemeKind{"", TransportKind::kTcp},         SchemeKind{"mqtt", TransportKind::kTcp},
    SchemeKind{"tcp", TransportKind::kTcp},      SchemeKind{"ssl", TransportKind::kTls},
    SchemeKind{"tls", TransportKind::kTls},      SchemeKind{"mqtts", TransportKind::kTls},
    SchemeKind{"mqtt+ssl", TransportKind::kTls}, SchemeKind{"tcps", TransportKind::kTls},
    SchemeKind{"ws", TransportKind::kWebSocket}, SchemeKind{"wss", TransportKind::kWebSocketTls},
};

}  // namespace

std::optional<TransportKind> KindForScheme(std::string_view scheme) {
  const std::string lowered = platform::AsciiLower(scheme);
  for (const auto& entry : kSchemes) {
    if (entry.scheme == lowered) return entry.kind;
  }
  return std::nullopt;
}

std::uint16_t DefaultPort(TransportKind kind) {
  switch (kind) {
    case TransportKind::kTcp:
      return 1883;
    case TransportKind::kTls:
      return 8883;
    case TransportKind::kWebSocket:
      return 80;
    case TransportKind::kWebSocketTls:
      return 443;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return 0;
}

Error UnsupportedSchemeError(const platform::Url& url) {
  return Error("unsupported scheme (" + std::string(url.Scheme()) + ") user in url " +
               url.Redacted());
}

}  // namespace wattlark::mqtt::client::transport
