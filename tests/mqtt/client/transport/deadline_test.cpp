// The connect deadline, against peers that accept a connection and then say nothing.

#include "mqtt/client/transport/deadline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "connect_within.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

using testing::ConnectWithin;

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(ConnectDeadline, EndsEveryStageThatHangs) {
  boost::asio::io_context io;
  // The kernel completes the TCP handshake into the backlog; nobody ever reads.
  boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  struct Case {
    std::string url;
    ProxySettings proxies;
    std::string stage;
  };
  const Case cases[] = {
      {"mqtts://" + address, {}, "tls handshake with 127.0.0.1: "},
      {"ws://" + address, {}, "websocket handshake: "},
      {"wss://" + address, {}, "tls handshake with 127.0.0.1: "},
      {"mqtt://127.0.0.1:1883", {.allProxy = "socks5://" + address}, "socks5 proxy " + address},
      {"ws://127.0.0.1:1883", {.httpProxy = address}, "http proxy " + address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    auto transport = ConnectWithin(io, c.url, c.proxies, milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(transport);
    EXPECT_TRUE(transport.error().Is(kTimeout)) << transport.error().Text();
    EXPECT_THAT(transport.error().Text(), StartsWith(c.stage));
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(2000));
  }
}

TEST(ConnectDeadline, AlreadyPastFailsWithoutConnecting) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto transport =
      ConnectWithin(io, "mqtt://127.0.0.1:" + std::to_string(listening.local_endpoint().port()), {},
                    milliseconds(-1));
  ASSERT_FALSE(transport);
  EXPECT_TRUE(transport.error().Is(kTimeout)) << transport.error().Text();
}

// A stage nested in another (a lookup inside a proxy handshake) must hand the
// deadline back: otherwise the outer stage hangs past it, or the deadline
// calls into the inner stage's objects after they are gone.
TEST(AbortOnExpiry, HandsTheDeadlineBackToTheOuterStage) {
  boost::asio::io_context io;
  std::vector<std::string> ran;
  Deadline deadline(io.get_executor(), std::chrono::steady_clock::now());
  const AbortOnExpiry outer(deadline, [&ran] { ran.push_back("outer"); });
  {
    const AbortOnExpiry inner(deadline, [&ran] { ran.push_back("inner"); });
  }
  io.run();  // only the deadline's timer is pending, and it is already due
  EXPECT_TRUE(deadline.Passed());
  EXPECT_THAT(ran, ElementsAre("outer"));
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
