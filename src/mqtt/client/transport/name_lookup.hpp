#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/client/transport/deadline.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client::transport {

// The TCP addresses of host:port, in the order the system prefers, IPv6 and
// IPv4 alike. An address literal is its own answer. A name goes to the
// system's resolver (getaddrinfo: /etc/hosts, DNS, mDNS, whatever
// nsswitch.conf names) on a thread of its own, because a resolver call cannot
// be cancelled: when the deadline comes first, the lookup fails with
// "lookup host: i/o timeout" and the thread is left to finish alone, its
// answer dropped. Nothing waits for such a thread, not even the end of the
// process.
//
// Errors read "lookup host: no such host" and the like. Runs on the calling
// coroutine's executor; `deadline` must outlive the awaitable.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> LookUp(
    const std::string& host, std::uint16_t port, Deadline& deadline);

// Gives up, at once, every lookup that coroutines of `context` wait for: each
// fails with "lookup host: abandoned at stop". For a stop, which has no use
// for an answer and must not wait for silent name servers. Call it on the
// context's own thread.
void AbandonLookups(boost::asio::execution_context& context);

}  // namespace wattlark::mqtt::client::transport
