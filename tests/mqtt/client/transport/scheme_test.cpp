#include "mqtt/client/transport/scheme.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mqtt/client/transport/connect.hpp"
#include "support/run_coroutine.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

TEST(Scheme, PicksTheTransportAndItsStandardPortWithoutRegardToCase) {
  struct Case {
    std::string_view scheme;
    std::optional<TransportKind> kind;
    std::uint16_t defaultPort = 0;
  };
  const Case cases[] = {
      {"", TransportKind::kTcp, 1883},
      {"mqtt", TransportKind::kTcp, 1883},
      {"MQTT", TransportKind::kTcp, 1883},
      {"tcp", TransportKind::kTcp, 1883},
      {"ssl", TransportKind::kTls, 8883},
      {"tls", TransportKind::kTls, 8883},
      {"mqtts", TransportKind::kTls, 8883},
      {"MQTT+SSL", TransportKind::kTls, 8883},
      {"tcps", TransportKind::kTls, 8883},
      {"ws", TransportKind::kWebSocket, 80},
      {"Ws", TransportKind::kWebSocket, 80},
      {"wss", TransportKind::kWebSocketTls, 443},
      {"ftp", std::nullopt},
      {"http", std::nullopt},
      {"mqtt+ws", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto kind = KindForScheme(c.scheme);
    EXPECT_EQ(kind, c.kind) << c.scheme;
    if (kind) {
      EXPECT_EQ(DefaultPort(*kind), c.defaultPort) << c.scheme;
    }
  }
}

// Connect's failures that come before any network traffic.
class ConnectRefuses : public ::testing::Test {
 protected:
  Error connectError(std::string_view text) {
    auto url = platform::Url::Parse(text);
    EXPECT_TRUE(url) << text;
    auto result = testing::RunFor(
        io_, Connect(*url, {}, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_TRUE(result) << "Connect did not finish: " << text;
    if (!result || *result) return Error("connected");
    return result->error();
  }

  boost::asio::io_context io_;
};

TEST_F(ConnectRefuses, AnUnsupportedSchemeWithTheRedactedUrl) {
  EXPECT_EQ(connectError("ftp://user:secret@127.0.0.1:21").Text(),
            "unsupported scheme (ftp) user in url ftp://user:xxxxx@127.0.0.1:21");
  EXPECT_EQ(connectError("localhost:1883").Text(),
            "unsupported scheme (localhost) user in url localhost:1883");
}

TEST_F(ConnectRefuses, APortThatIsNoTcpPortOrAMissingHost) {
  EXPECT_EQ(connectError("mqtt://localhost:0").Text(), "invalid port \"0\"");
  EXPECT_EQ(connectError("mqtt://localhost:65536").Text(), "invalid port \"65536\"");
  EXPECT_EQ(connectError("mqtt://:1883").Text(), "missing host in url");
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
