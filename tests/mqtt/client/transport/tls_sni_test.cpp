// What the TLS client tells the server, seen by a scripted TLS server: the
// host name by SNI, which cloud brokers need to pick their certificate, and
// never an address (RFC 6066).

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connect_within.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

namespace asio = boost::asio;

using testing::ConnectWithin;

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

struct Handshake {
  bool finished = false;                  // the server is through with it
  bool done = false;                      // successfully
  std::optional<std::string> serverName;  // the SNI the client sent
};

asio::awaitable<void> serveTls(tcp::acceptor& acceptor, ssl::context& context, Handshake& seen) {
  ssl::stream<tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable), context);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
  seen.finished = true;
  seen.done = !ec;
  if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
    seen.serverName = name;
  }
}

class TlsClientHello : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCa::Create(dir_.Path());
    ASSERT_TRUE(ca) << ca.error().Text();
    auto cert = ca->IssueServer("server", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().Text();
    certFile_.emplace("SSL_CERT_FILE", ca->CertPath().string());
    certDir_.emplace("SSL_CERT_DIR", dir_.Path().string());
    context_.use_certificate_chain_file(cert->cert.string());
    context_.use_private_key_file(cert->key.string(), ssl::context::pem);
  }

  // Connects to the scripted server as `host` and reports what it saw.
  Handshake handshake(std::string_view host) {
    Handshake seen;
    asio::co_spawn(io_, serveTls(acceptor_, context_, seen), asio::detached);
    auto transport = ConnectWithin(io_, "mqtts://" + std::string(host) + ":" +
                                            std::to_string(acceptor_.local_endpoint().port()));
    EXPECT_TRUE(transport) << transport.error().Text();
    waitUntilFinished(seen);
    return seen;
  }

  // With TLS 1.3 the client is done before the server has read its last flight.
  void waitUntilFinished(const Handshake& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen.finished && io_.run_one_until(deadline) > 0) {
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  ssl::context context_{ssl::context::tls_server};
  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> certFile_, certDir_;
};

TEST_F(TlsClientHello, NamesTheHostButNeverAnAddress) {
  auto byName = handshake("localhost");
  EXPECT_TRUE(byName.done);
  EXPECT_EQ(byName.serverName, "localhost");

  auto byAddress = handshake("127.0.0.1");
  EXPECT_TRUE(byAddress.done);
  EXPECT_EQ(byAddress.serverName, std::nullopt);
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
