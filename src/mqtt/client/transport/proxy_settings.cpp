/*
 * Collects the proxy settings through a lookup function passed in by the caller, so the reading
 * logic does not depend on the real process environment. Values are taken as they are, without
 * validation.
 */
#include "mqtt/client/transport/proxy_settings.hpp"

#include <cstdlib>

namespace wattlark::mqtt::client::transport {

namespace {

std::string firstSet(const EnvLookup& lookup, std::string_view lower, std::string_view upper) {
  for (std::string_view name : {lower, upper}) {
    // An empty lower-case variable does not hide the upper-case one; the search simply goes on.
    if (auto value = lookup(name); value && !value->empty()) return *std::move(value);
  }
  return {};
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProxySettings ProxySettingsFromEnvironment(const EnvLookup& lookup) {
  return ProxySettings{
      .allProxy = firstSet(lookup, "all_proxy", "ALL_PROXY"),
      .httpProxy = firstSet(lookup, "http_proxy", "HTTP_PROXY"),
      .httpsProxy = firstSet(lookup, "https_proxy", "HTTPS_PROXY"),
      .noProxy = firstSet(lookup, "no_proxy", "NO_PROXY"),
  };
}

}  // namespace wattlark::mqtt::client::transport
