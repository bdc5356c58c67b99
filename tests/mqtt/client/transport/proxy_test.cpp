// TCP and TLS through a real SOCKS5 proxy (microsocks), WebSocket through a
// real HTTP CONNECT proxy (tinyproxy), and no_proxy sending hosts direct.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include "connect_within.hpp"
#include "raw_exchange.hpp"
#include "support/loopback.hpp"
#include "support/microsocks.hpp"
#include "support/mosquitto.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tinyproxy.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

using testing::ConnectWithin;

using testing::RawConnect;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Protocol = testing::MosquittoListener::Protocol;

enum Listener : std::size_t { kPlain, kTls, kWebSocket, kWebSocketTls };

class ProxiedTransports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCa::Create(dir_.Path());
    ASSERT_TRUE(ca) << ca.error().Text();
    auto cert = ca->IssueServer("broker", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().Text();
    certFile_.emplace("SSL_CERT_FILE", ca->CertPath().string());
    certDir_.emplace("SSL_CERT_DIR", dir_.Path().string());
    auto broker = testing::Mosquitto::Start({.listeners = {{Protocol::kMqtt, std::nullopt},
                                                           {Protocol::kMqtt, *cert},
                                                           {Protocol::kWebSockets, std::nullopt},
                                                           {Protocol::kWebSockets, *cert}}});
    ASSERT_TRUE(broker) << broker.error().Text();
    broker_.emplace(*std::move(broker));
  }

  std::string url(std::string_view prefix, Listener listener) {
    return std::string(prefix) + ":" + std::to_string(broker_->Port(listener));
  }

  // Connects and exchanges CONNECT/CONNACK; the error text otherwise.
  std::optional<std::string> failureOf(std::string_view u, const ProxySettings& proxies) {
    auto transport = ConnectWithin(io_, u, proxies);
    if (!transport) return transport.error().Text();
    auto connack = testing::RunFor(io_, RawConnect(**transport));
    if (!connack) return "no CONNACK in time";
    if (!*connack) return (*connack)->empty() ? "empty" : connack->error().Text();
    if ((**connack)[0] != 0x20) return "not a CONNACK";
    return std::nullopt;
  }

  static std::string proxyUrl(std::string_view scheme, std::uint16_t port,
                              std::string_view login = "") {
    return std::string(scheme) + "://" + std::string(login) + "127.0.0.1:" + std::to_string(port);
  }

  boost::asio::io_context io_;
  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> certFile_, certDir_;
  std::optional<testing::Mosquitto> broker_;
};

// Whether "localhost" resolves to 127.0.0.1 first, where the broker listens.
bool localhostIsIPv4First() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", "1", &hints, &found) != 0) return false;
  const bool v4 = found->ai_family == AF_INET;
  ::freeaddrinfo(found);
  return v4;
}

TEST_F(ProxiedTransports, TcpAndTlsGoThroughSocks5) {
  auto proxy = testing::Microsocks::Start();
  ASSERT_TRUE(proxy) << proxy.error().Text();
  for (std::string_view scheme : {"socks5", "socks5h"}) {
    const ProxySettings proxies{.allProxy = proxyUrl(scheme, proxy->Port())};
    for (const auto& u : {url("mqtt://127.0.0.1", kPlain), url("mqtts://127.0.0.1", kTls)}) {
      EXPECT_EQ(failureOf(u, proxies), std::nullopt) << scheme << " " << u;
    }
  }
  if (!localhostIsIPv4First()) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first";
  // A name: socks5 sends the address we resolved, socks5h the name itself;
  // TLS still checks the certificate against the name.
  for (std::string_view scheme : {"socks5", "socks5h"}) {
    const ProxySettings proxies{.allProxy = proxyUrl(scheme, proxy->Port())};
    EXPECT_EQ(failureOf(url("tls://localhost", kTls), proxies), std::nullopt) << scheme;
  }
}

TEST_F(ProxiedTransports, Socks5WithALogin) {
  auto proxy = testing::Microsocks::Start(testing::Login{"wattlark", "pr0xy-secret"});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const auto target = url("mqtt://127.0.0.1", kPlain);

  EXPECT_EQ(
      failureOf(target, {.allProxy = proxyUrl("socks5", proxy->Port(), "wattlark:pr0xy-secret@")}),
      std::nullopt);

  const std::string address = "127.0.0.1:" + std::to_string(proxy->Port());
  auto wrong =
      failureOf(target, {.allProxy = proxyUrl("socks5", proxy->Port(), "wattlark:wrong-secret@")});
  EXPECT_EQ(wrong, "socks5 proxy " + address + ": user name and password rejected");
  auto none = failureOf(target, {.allProxy = proxyUrl("socks5", proxy->Port())});
  EXPECT_EQ(none, "socks5 proxy " + address + ": proxy requires authentication");
}

TEST_F(ProxiedTransports, NoProxySendsAHostDirect) {
  // Nothing listens on the proxy's port: only a direct connection can work.
  const std::uint16_t deadPort = testing::FreeLoopbackPort();
  const auto target = url("mqtt://127.0.0.1", kPlain);
  ProxySettings proxies{.allProxy = proxyUrl("socks5", deadPort)};
  EXPECT_EQ(failureOf(target, proxies), "socks5 proxy: dial tcp 127.0.0.1:" +
                                            std::to_string(deadPort) + ": connection refused");
  const std::string withPort = "example.com, 127.0.0.1:" + std::to_string(broker_->Port(kPlain));
  for (std::string_view noProxy : {std::string_view("127.0.0.1"), std::string_view(withPort)}) {
    proxies.noProxy = noProxy;
    EXPECT_EQ(failureOf(target, proxies), std::nullopt) << noProxy;
  }
  proxies.noProxy = "127.0.0.1:1";
  EXPECT_NE(failureOf(target, proxies), std::nullopt);
}

TEST_F(ProxiedTransports, WebSocketGoesThroughAnHttpConnectProxy) {
  auto proxy = testing::Tinyproxy::Start(
      {.connectPorts = {broker_->Port(kWebSocket), broker_->Port(kWebSocketTls)}});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string(proxy->Port());
  // http_proxy serves ws and https_proxy wss; the bare host:port form is the usual one.
  const ProxySettings proxies{.httpProxy = "http://" + address, .httpsProxy = address};
  EXPECT_EQ(failureOf(url("ws://127.0.0.1", kWebSocket) + "/mqtt", proxies), std::nullopt);
  EXPECT_EQ(failureOf(url("wss://localhost", kWebSocketTls), proxies), std::nullopt);
  const std::string log = proxy->Log();
  EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(broker_->Port(kWebSocket))));
  EXPECT_THAT(log, HasSubstr("CONNECT localhost:" + std::to_string(broker_->Port(kWebSocketTls))));

  // TCP and TLS never use the HTTP proxy.
  EXPECT_EQ(failureOf(url("mqtt://127.0.0.1", kPlain), proxies), std::nullopt);
  EXPECT_THAT(proxy->Log(), Not(HasSubstr(std::to_string(broker_->Port(kPlain)))));
}

TEST_F(ProxiedTransports, HttpConnectProxyWithALogin) {
  auto proxy = testing::Tinyproxy::Start({.basicAuth = testing::Login{"wattlark", "pr0xy-secret"}});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const auto target = url("ws://127.0.0.1", kWebSocket);
  EXPECT_EQ(
      failureOf(target, {.httpProxy = proxyUrl("http", proxy->Port(), "wattlark:pr0xy-secret@")}),
      std::nullopt);
  auto refused =
      failureOf(target, {.httpProxy = proxyUrl("http", proxy->Port(), "wattlark:wrong-secret@")});
  // tinyproxy answers 401 where the standard says 407: accept either.
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, StartsWith("http proxy 127.0.0.1:" + std::to_string(proxy->Port()) +
                                   ": CONNECT refused: 40"));
  EXPECT_THAT(*refused, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
