#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "platform/error.hpp"

// Reaching a host's addresses through a proxy that is handed addresses
// (socks5://, where we resolve the broker's name). Each try is a conversation
// with the proxy, and a proxy answers a refused CONNECT by closing the
// connection: so the addresses go one after the other, each on a proxy
// connection of its own, until one of them connects. Without this, a name
// whose first address is dead (an IPv6 address nobody listens on, the broker
// on IPv4) would never be reached through the proxy, though it is directly.
namespace wattlark::mqtt::client::transport {

// Why one address could not be reached.
struct AddressFailure {
  Error error;
  // False when the failure has nothing to do with the address (the proxy is
  // out of reach or refused our login): every other address would meet it too.
  bool othersMayWork = true;
};

// One try of one address; nothing when it connected.
using AddressAttempt = std::function<boost::asio::awaitable<std::optional<AddressFailure>>(
    const boost::asio::ip::tcp::endpoint&)>;

// Tries `addresses` in the order of InterleaveFamilies, one attempt at a time,
// and stops at the first that connects. It also stops at a failure that every
// address would meet and at a timeout (the attempts share the connect
// deadline). The error then names each address's failure, in the order tried,
// joined by "; ", and keeps the identity of the last one (a timeout stays
// kTimeout). `attempt` must outlive the awaitable.
boost::asio::awaitable<std::optional<Error>> TryAddressesInTurn(
    std::vector<boost::asio::ip::tcp::endpoint> addresses, const AddressAttempt& attempt);

}  // namespace wattlark::mqtt::client::transport
