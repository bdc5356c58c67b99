#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace wattlark::mqtt::client::transport {

// The short lower-case reason for an Asio, OpenSSL or Beast error code:
// "connection refused", "no such host", "EOF".
std::string Reason(const boost::system::error_code& ec);

// Whether the code means the peer ended the stream in order.
bool IsEndOfStream(const boost::system::error_code& ec);

}  // namespace wattlark::mqtt::client::transport
