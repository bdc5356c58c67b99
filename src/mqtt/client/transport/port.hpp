#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wattlark::mqtt::transport {

// A TCP port from its decimal text: 1 to 65535, digits only.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// "host:port", with an IPv6 address in brackets: "[::1]:1883".
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace wattlark::mqtt::transport
