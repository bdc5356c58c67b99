/*
 * Decides whether a host and port are matched by a comma-separated exclusion list. The host is
 * normalised once and parsed as an address if it is one; then each entry is tried as "*", as an
 * address range, as a single address and last as a domain, and the first match ends the search. An
 * entry that cannot be parsed is skipped without an error, so the rest of the list still counts.
 * No name is resolved on the way.
 */
#include "mqtt/client/transport/no_proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "mqtt/client/transport/port.hpp"
#include "platform/ascii.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

std::string lowerTrimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return platform::AsciiLower(text);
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
    // Colons inside the brackets belong to the address, so only what follows ']' is examined for a
    // port, and it must be empty or start with ':'.
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::ranges::count(entry, ':') == 1) {
    // Exactly one colon separates a port. A bare IPv6 address has at least two, so "::1" skips
    // this branch and stays whole, without a port.
    auto colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  Entry out{.host = std::string(host), .port = std::nullopt};
  // An empty port, as in "example.com:", leaves the entry open to every port, while an unusable
  // one such as "example.com:0" invalidates the entry.
  if (!port.empty()) {
    out.port = ParsePort(port);
    if (!out.port) return std::nullopt;
  }
  return out;
}

// An address range: "192.168.0.0/16", "fd00::/8" or "[fd00::]/8".
struct AddressRange {
  boost::asio::ip::address network;
  unsigned prefixLength = 0;
};

std::optional<AddressRange> parseRange(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view network = text.substr(0, slash);
  if (network.starts_with('[') && network.ends_with(']')) {
    network = network.substr(1, network.size() - 2);
  }
  const auto address = ipAddress(network);
  if (!address) return std::nullopt;
  const std::string_view length = text.substr(slash + 1);
  unsigned prefixLength = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefixLength);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "8x"; a number too large for unsigned shows up in ec.
  if (length.empty() || ec != std::errc() || end != length.data() + length.size()) {
    return std::nullopt;
  }
  if (prefixLength > (address->is_v4() ? 32U : 128U)) return std::nullopt;
  return AddressRange{*address, prefixLength};
}

// Whether the first `bits` bits of a and b agree.
template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                unsigned bits) {
  // Compares byte by byte and masks the last, partial one: for 12 bits the masks are 0xFF and then
  // 0xF0. Zero bits compare nothing, so a /0 range matches every address of its family. `bits`
  // must not exceed 8 * N, which parseRange ensures.
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool inRange(const AddressRange& range, boost::asio::ip::address host) {
  // An IPv4 address written the IPv6 way is still in the IPv4 ranges.
  if (host.is_v6() && host.to_v6().is_v4_mapped()) {
    host = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, host.to_v6());
  }
  if (range.network.is_v4() && host.is_v4()) {
    return samePrefix(range.network.to_v4().to_bytes(), host.to_v4().to_bytes(),
                      range.prefixLength);
  }
  if (range.network.is_v6() && host.is_v6()) {
    return samePrefix(range.network.to_v6().to_bytes(), host.to_v6().to_bytes(),
                      range.prefixLength);
  }
  return false;
}

bool matchesDomain(std::string_view domain, std::string_view host) {
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.ends_with('.')) domain.remove_suffix(1);
  // An entry such as "." or "*." has nothing left by now. It must match no host, because every
  // string ends with an empty one.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The dot before the suffix keeps the match on a label boundary: "a.example.com" is below
  // "example.com", "badexample.com" is not.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool BypassesProxy(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  std::string name = lowerTrimmed(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  // A fully qualified "example.com." is the same host as "example.com"; matchesDomain drops the
  // dot on the entry's side.
  if (name.ends_with('.')) name.pop_back();
  const auto hostAddress = ipAddress(name);

  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string text = lowerTrimmed(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (text.empty()) continue;
    if (text == "*") return true;
    // Ranges go first because splitEntry knows nothing of '/'. A parsed range is settled here,
    // match or not, and never reaches the domain comparison.
    if (auto range = parseRange(text)) {
      if (hostAddress && inRange(*range, *hostAddress)) return true;
      continue;
    }

    auto entry = splitEntry(text);
    if (!entry || entry->host.empty()) continue;
    if (entry->port && *entry->port != port) continue;
    // An address entry is compared by value, so different spellings of one IPv6 address are equal,
    // and it is never used as a domain suffix.
    if (auto entryAddress = ipAddress(entry->host)) {
      if (hostAddress && *hostAddress == *entryAddress) return true;
      continue;
    }
    if (matchesDomain(entry->host, name)) return true;
  }
  return false;
}

}  // namespace wattlark::mqtt::client::transport
