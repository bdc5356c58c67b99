#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wattlark::mqtt::client::transport {

// The proxy variables of the environment, read once when the client starts.
// Each field holds the raw value (which may carry credentials: never log it);
// empty means unset.
struct ProxySettings {
  std::string allProxy{};    // SOCKS5 proxy for TCP and TLS: "socks5://" or "socks5h://"
  std::string httpProxy{};   // HTTP CONNECT proxy for "ws"
  std::string httpsProxy{};  // HTTP CONNECT proxy for "wss"
  std::string noProxy{};     // hosts reached directly, for every kind of proxy
};

// Looks one environment variable up; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, through getenv.
EnvLookup ProcessEnvironment();

// Reads all_proxy, http_proxy, https_proxy and no_proxy, each in lower case
// first and then in upper case (ALL_PROXY, ...); an empty value counts as unset.
ProxySettings ProxySettingsFromEnvironment(const EnvLookup& lookup);

}  // namespace wattlark::mqtt::client::transport
