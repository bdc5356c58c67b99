#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace wattlark::mqtt::client::transport {

// A TLS client context: the system's trusted roots through OpenSSL's default
// paths (so SSL_CERT_FILE and SSL_CERT_DIR apply), the peer's certificate
// verified, TLS 1.2 or later, no client certificate.
Result<boost::asio::ssl::context> MakeTlsContext();

// Prepares one connection to `host`: SNI (for a name, not an address) and the
// name or address the certificate must carry.
std::optional<Error> PrepareTlsClient(SSL* ssl, const std::string& host);

// Why a handshake failed: the certificate problem when verification failed
// ("certificate verify failed: hostname mismatch"), else the error's reason.
std::string TlsFailureReason(SSL* ssl, const boost::system::error_code& ec);

}  // namespace wattlark::mqtt::client::transport
