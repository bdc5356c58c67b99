#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <vector>

#include "mqtt/client/transport/deadline.hpp"
#include "platform/error.hpp"

// Connecting to a host with several addresses the way of Happy Eyeballs
// (RFC 8305): one address that silently drops packets must not cost the
// whole attempt when another one answers.
namespace wattlark::mqtt::client::transport {

// How long an attempt has before the next address is tried beside it.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// The order in which to try a host's addresses: the resolver's preference
// kept within each family, the families taking turns, starting with the
// family of the first address.
std::vector<boost::asio::ip::tcp::endpoint> InterleaveFamilies(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// Connects to one of `endpoints`, tried in the order given: the next attempt
// starts `attemptDelay` after the previous one, or at once when that one
// fails, while the earlier ones go on; the first connection made wins and
// the others are closed. The deadline ends the race with kTimeout. When every
// attempt fails, the error is the reason of the last one to fail
// ("connection refused", "too many open files").
//
// Runs on the calling coroutine's executor, which must not run two handlers
// at once (one thread or a strand). `deadline` must outlive the awaitable.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> RaceConnect(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints, Deadline& deadline,
    std::chrono::milliseconds attemptDelay = kConnectionAttemptDelay);

}  // namespace wattlark::mqtt::client::transport
