#pragma once

// The Transport implementations, one template per framing. Internal to the
// connector: the session layer only sees Transport.

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <utility>

#include "mqtt/client/transport/io_error.hpp"
#include "mqtt/client/transport/no_throw.hpp"
#include "mqtt/client/transport/transport.hpp"

namespace wattlark::mqtt::client::transport {

inline Error ioError(std::string_view op, const boost::system::error_code& ec, bool closed) {
  if (closed) return kClosed;
  if (IsEndOfStream(ec)) return kEndOfStream;
  return Error(std::string(op) + ": " + Reason(ec));
}

// A plain byte stream: a TCP socket, or TLS over one.
template <class Stream>
class StreamTransport final : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& Next() { return stream_; }

  boost::asio::awaitable<Result<std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) override {
    if (closed_) co_return Fail(kClosed);
    if (buffer.size() == 0) co_return 0;
    auto [ec, n] = co_await stream_.async_read_some(buffer, kNoThrow);
    if (ec) co_return Fail(ioError("read", ec, closed_));
    co_return n;
  }

  boost::asio::awaitable<std::optional<Error>> WriteAll(boost::asio::const_buffer bytes) override {
    if (closed_) co_return kClosed;
    auto [ec, n] = co_await boost::asio::async_write(stream_, bytes, kNoThrow);
    if (ec) co_return ioError("write", ec, closed_);
    co_return std::nullopt;
  }

  void Close() override {
    closed_ = true;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).close(ignored);
  }

 private:
  Stream stream_;
  bool closed_ = false;
};

// MQTT over WebSocket: binary messages that carry the byte stream with no
// regard to packet boundaries, both ways.
template <class Next>
class WebSocketTransport final : public Transport {
 public:
  template <class... Args>
  explicit WebSocketTransport(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.binary(true);
  }

  boost::beast::websocket::stream<Next>& WebSocket() { return ws_; }

  boost::asio::awaitable<Result<std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) override {
    if (closed_) co_return Fail(kClosed);
    if (buffer.size() == 0) co_return 0;
    for (;;) {
      // Reads message payload only: the read may stop inside a frame, and the
      // next one goes on with the rest or with the next message.
      auto [ec, n] = co_await ws_.async_read_some(buffer, kNoThrow);
      if (ec) co_return Fail(ioError("read", ec, closed_));
      if (ws_.got_text()) co_return Fail(Error("read: text message from the server"));
      // An empty frame delivers nothing; the caller wants at least one byte.
      if (n > 0) co_return n;
    }
  }

  boost::asio::awaitable<std::optional<Error>> WriteAll(boost::asio::const_buffer bytes) override {
    if (closed_) co_return kClosed;
    if (bytes.size() == 0) co_return std::nullopt;
    auto [ec, n] = co_await ws_.async_write(bytes, kNoThrow);
    if (ec) co_return ioError("write", ec, closed_);
    co_return std::nullopt;
  }

  void Close() override {
    closed_ = true;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  boost::beast::websocket::stream<Next> ws_;
  bool closed_ = false;
};

}  // namespace wattlark::mqtt::client::transport
