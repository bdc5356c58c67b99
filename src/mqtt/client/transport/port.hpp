#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt::client::transport {

// A TCP port from its decimal text: 1 to 65535, digits only.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// The port a broker URL names: nothing when it names none (no port, or an
// empty one after the ':'), the error `invalid port "0"` when its text is no
// TCP port.
Result<std::optional<std::uint16_t>> UrlPort(const platform::Url& url);

// "host:port", with an IPv6 address in brackets: "[::1]:1883".
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace wattlark::mqtt::client::transport
