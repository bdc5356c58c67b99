#include "mqtt/client/transport/no_proxy.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <optional>
#include <string>

#include "mqtt/client/transport/port.hpp"

namespace wattlark::mqtt::transport {

namespace {

std::string lowerTrimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<boost::asio::ip::address> ipAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

struct Entry {
  std::string host;
  std::optional<std::uint16_t> port;
};

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address.
std::optional<Entry> splitEntry(std::string_view entry) {
  std::string_view host = entry;
  std::string_view port;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::ranges::count(entry, ':') == 1) {
    auto colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  Entry out{.host = std::string(host), .port = std::nullopt};
  if (!port.empty()) {
    out.port = ParsePort(port);
    if (!out.port) return std::nullopt;
  }
  return out;
}

bool matchesDomain(std::string_view domain, std::string_view host) {
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool BypassesProxy(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  std::string name = lowerTrimmed(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  if (name.ends_with('.')) name.pop_back();
  const auto hostAddress = ipAddress(name);

  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string text = lowerTrimmed(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (text.empty()) continue;
    if (text == "*") return true;

    auto entry = splitEntry(text);
    if (!entry || entry->host.empty()) continue;
    if (entry->port && *entry->port != port) continue;
    if (auto entryAddress = ipAddress(entry->host)) {
      if (hostAddress && *hostAddress == *entryAddress) return true;
      continue;
    }
    if (matchesDomain(entry->host, name)) return true;
  }
  return false;
}

}  // namespace wattlark::mqtt::transport
