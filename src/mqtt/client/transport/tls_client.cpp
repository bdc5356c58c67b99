/*
 * Sets up certificate checking for TLS clients and words handshake failures. MakeTlsContext holds
 * the settings common to connections, while PrepareTlsClient adds the expected host to one SSL
 * object. That must happen before the handshake, which consults it; TlsFailureReason is for
 * afterwards.
 */
#include "mqtt/client/transport/tls_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <exception>

#include "mqtt/client/transport/io_error.hpp"

namespace wattlark::mqtt::client::transport {

namespace ssl = boost::asio::ssl;

Result<ssl::context> MakeTlsContext() {
  // Some of these Asio calls throw instead of filling an error code; the catch turns that into a
  // failed Result.
  try {
    ssl::context context(ssl::context::tls_client);
    boost::system::error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) return Fail(Error("tls: load trusted certificates: " + Reason(ec)));
    context.set_verify_mode(ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
      return Fail(Error("tls: cannot require TLS 1.2"));
    }
    return context;
  } catch (const std::exception& e) {
    return Fail(Error(std::string("tls: ") + e.what()));
  }
}

std::optional<Error> PrepareTlsClient(SSL* ssl, const std::string& host) {
  boost::system::error_code notAddress;
  // Only success or failure matters here; the parsed address is dropped.
  boost::asio::ip::make_address(host, notAddress);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: *.example.com can match, b*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (notAddress) {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return Error("tls: cannot verify the name " + host);
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    return Error("tls: cannot verify the address " + host);
  }
  return std::nullopt;
}

std::string TlsFailureReason(SSL* ssl, const boost::system::error_code& ec) {
  // This stays X509_V_OK if the connection broke before any certificate was checked, leaving `ec`
  // to explain.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return Reason(ec);
}

}  // namespace wattlark::mqtt::client::transport
