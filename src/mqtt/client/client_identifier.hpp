#pragma once

#include <string>
#include <string_view>

namespace wattlark::mqtt::client {

// The client identifier for a device id: "wattlark" and the first 15 hex
// digits of the SHA-256 of the id's bytes, 23 characters of 0-9a-z in all,
// which every MQTT 5 broker must accept whatever the device id holds. The
// same device id gives the same identifier at every start, so a new
// connection takes over what the broker still holds of an old one (a path
// that went silent) instead of living beside it; two device ids give two
// identifiers that never meet in practice (60 bits of digest).
std::string ClientIdentifierFor(std::string_view deviceId);

}  // namespace wattlark::mqtt::client
