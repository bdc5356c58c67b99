#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wattlark::mqtt::client::transport {

// Completion token for network steps: a refused connection or a reset is an
// outcome to report as an Error value, so the error code comes back beside
// the result instead of being thrown out of the coroutine.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace wattlark::mqtt::client::transport
