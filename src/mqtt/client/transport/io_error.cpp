#include "mqtt/client/transport/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "platform/error.hpp"
#include "platform/lower_initial.hpp"

namespace wattlark::mqtt::client::transport {

namespace asio = boost::asio;

std::string Reason(const boost::system::error_code& ec) {
  if (IsEndOfStream(ec)) return "EOF";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return SystemReason(ec.value());
  }
  if (ec == asio::error::host_not_found) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
  std::string reason = ec.message();
  platform::LowerInitialUnlessAcronym(reason);
  return reason;
}

bool IsEndOfStream(const boost::system::error_code& ec) {
  // A TLS peer that closes without close_notify shows as stream_truncated;
  // brokers commonly do that, and for MQTT it means the same as a clean end.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == boost::beast::websocket::error::closed;
}

}  // namespace wattlark::mqtt::client::transport
