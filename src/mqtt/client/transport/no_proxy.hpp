#pragma once

#include <cstdint>
#include <string_view>

namespace wattlark::mqtt::client::transport {

// Whether a no_proxy list sends a connection to host:port direct. The list is
// comma-separated; each entry is "*" (every host), an IP address ("10.0.0.7",
// "::1" or "[::1]"), an address range in CIDR form ("192.168.0.0/16",
// "fd00::/8") that matches a host written as an address in it (names are not
// looked up for this), or a domain that matches itself and every name below it
// ("example.com", ".example.com" and "*.example.com" are the same). Any entry
// but a range may end in ":port" to match that port only. Names compare
// without regard to case. Loopback gets no special treatment.
bool BypassesProxy(std::string_view noProxy, std::string_view host, std::uint16_t port);

}  // namespace wattlark::mqtt::client::transport
