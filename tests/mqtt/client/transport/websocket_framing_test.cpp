// MQTT over WebSocket against a scripted server, for what mosquitto never
// does: packets cut across messages and several packets in one message,
// text messages, another subprotocol.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "connect_within.hpp"
#include "raw_exchange.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

namespace asio = boost::asio;

using testing::ConnectWithin;

using testing::kRawConnect;

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using ::testing::ElementsAreArray;

struct Message {
  std::string bytes;
  bool text = false;
};

struct Script {
  std::string subprotocol = "mqtt";  // what the server answers; empty: none
  std::size_t messagesToRead = 1;    // before it sends its own
  std::vector<Message> send{};
};

// What the scripted server saw.
struct Seen {
  std::string path;
  std::string offeredSubprotocol;
  std::string received;  // the client's messages, joined
  std::size_t messages = 0;
};

asio::awaitable<void> serve(tcp::acceptor& acceptor, Script script, Seen& seen) {
  websocket::stream<tcp::socket> ws(co_await acceptor.async_accept(asio::use_awaitable));
  beast::flat_buffer buffer;
  websocket::request_type request;
  co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
  seen.path = std::string(request.target());
  seen.offeredSubprotocol = std::string(request[beast::http::field::sec_websocket_protocol]);
  ws.set_option(websocket::stream_base::decorator([&script](websocket::response_type& response) {
    if (!script.subprotocol.empty()) {
      response.set(beast::http::field::sec_websocket_protocol, script.subprotocol);
    }
  }));
  co_await ws.async_accept(request, asio::use_awaitable);
  for (; seen.messages < script.messagesToRead; ++seen.messages) {
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::use_awaitable);
    EXPECT_TRUE(ws.got_binary());
    seen.received += beast::buffers_to_string(message.data());
  }
  for (const auto& message : script.send) {
    ws.text(message.text);
    co_await ws.async_write(asio::buffer(message.bytes), asio::use_awaitable);
  }
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  // Wait for the client's answer to the close.
  beast::flat_buffer rest;
  co_await ws.async_read(rest, asio::as_tuple(asio::use_awaitable));
}

class ScriptedWebSocket : public ::testing::Test {
 protected:
  // Starts the server for one connection and returns its URL.
  std::string Start(Script script, std::string_view path = "") {
    asio::co_spawn(io_, serve(acceptor_, std::move(script), seen_), asio::detached);
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Seen seen_;
};

// Reads until the stream fails; the bytes read and the failure.
asio::awaitable<std::pair<std::string, Error>> readAll(Transport& transport, std::size_t chunk) {
  std::string bytes;
  std::array<char, 64> buffer{};
  for (;;) {
    auto n = co_await transport.ReadSome(asio::buffer(buffer.data(), chunk));
    if (!n) co_return std::pair{bytes, n.error()};
    bytes.append(buffer.data(), *n);
  }
}

TEST_F(ScriptedWebSocket, ReadsAByteStreamWhateverTheMessageBoundaries) {
  // CONNACK cut in two messages, then PINGRESP and PUBACK in one, then an empty message.
  const std::string connack("\x20\x03\x00\x00\x00", 5);
  const std::string pingresp("\xd0\x00", 2);
  const std::string puback("\x40\x02\x00\x01", 4);
  for (std::size_t chunk : {1u, 3u, 64u}) {
    SCOPED_TRACE(chunk);
    seen_ = {};
    const auto url =
        Start({.send = {{connack.substr(0, 2)}, {connack.substr(2) + pingresp + puback}, {""}}});
    auto transport = ConnectWithin(io_, url);
    ASSERT_TRUE(transport) << transport.error().Text();
    ASSERT_TRUE(testing::RunFor(io_, (*transport)->WriteAll(asio::buffer(kRawConnect))));
    auto read = testing::RunFor(io_, readAll(**transport, chunk));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, connack + pingresp + puback);
    EXPECT_TRUE(read->second.Is(kEndOfStream)) << read->second.Text();
  }
  EXPECT_EQ(seen_.path, "/");
  EXPECT_EQ(seen_.offeredSubprotocol, "mqtt");
}

TEST_F(ScriptedWebSocket, EachWriteIsOneBinaryMessage) {
  const auto url = Start({.messagesToRead = 2}, "/mqtt?x=1");
  auto transport = ConnectWithin(io_, url);
  ASSERT_TRUE(transport) << transport.error().Text();
  ASSERT_TRUE(testing::RunFor(io_, (*transport)->WriteAll(asio::buffer(kRawConnect.data(), 5))));
  ASSERT_TRUE(testing::RunFor(io_, (*transport)->WriteAll(asio::buffer(kRawConnect) + 5)));
  ASSERT_TRUE(testing::RunFor(io_, readAll(**transport, 64)));
  EXPECT_EQ(seen_.messages, 2u);
  EXPECT_THAT(seen_.received, ElementsAreArray(kRawConnect));
  EXPECT_EQ(seen_.path, "/mqtt?x=1");
}

TEST_F(ScriptedWebSocket, ATextMessageIsAnError) {
  const auto url = Start({.send = {{std::string("\x20\x03\x00\x00\x00", 5), true}}});
  auto transport = ConnectWithin(io_, url);
  ASSERT_TRUE(transport) << transport.error().Text();
  ASSERT_TRUE(testing::RunFor(io_, (*transport)->WriteAll(asio::buffer(kRawConnect))));
  auto read = testing::RunFor(io_, readAll(**transport, 64));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second.Text(), "read: text message from the server");
}

TEST_F(ScriptedWebSocket, AnotherSubprotocolIsRefusedAndNoneIsTolerated) {
  auto other = ConnectWithin(io_, Start({.subprotocol = "wamp", .messagesToRead = 0}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "websocket handshake: server chose the subprotocol \"wamp\" instead of \"mqtt\"");
  auto none = ConnectWithin(io_, Start({.subprotocol = "", .messagesToRead = 0}));
  EXPECT_TRUE(none) << none.error().Text();
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
