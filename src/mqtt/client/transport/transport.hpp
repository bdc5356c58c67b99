#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <optional>

#include "platform/error.hpp"

namespace wattlark::mqtt::client::transport {

// The peer ended the stream in order: TCP FIN, TLS close_notify (or a bare FIN
// under TLS, which brokers commonly send) or a WebSocket close frame.
inline const Error kEndOfStream{"EOF"};
// The operation was pending when Close() was called, or started after it.
inline const Error kClosed{"use of closed network connection"};
// The deadline given to Connect passed before the connection was ready.
inline const Error kTimeout{"i/o timeout"};

// One open byte stream to the broker, whatever carries it (TCP, TLS,
// WebSocket, WebSocket over TLS, possibly through a proxy). The session layer
// reads and writes MQTT packets through it and never learns which it is.
//
// Threading: a transport belongs to the io_context thread that ran Connect.
// Every call is made on that thread; the client runs its io_context on one
// thread, so no strand is needed. At most one ReadSome and one WriteAll may be
// pending at a time (one of each may be pending together). Close() may be
// called at any time; pending operations then complete with kClosed. Destroy a
// transport only when no operation is pending.
class Transport {
 public:
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads at least one byte (unless `buffer` is empty) and at most
  // buffer.size(). Packet boundaries mean nothing here: over WebSocket, a read
  // may end inside a frame or gather bytes up to the end of one frame. Fails
  // with kEndOfStream when the peer ended the stream in order, kClosed after
  // Close(), or a "read: ..." error.
  virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) = 0;

  // Writes all of `bytes` (over WebSocket: as one binary message). Fails with
  // kClosed after Close(), or a "write: ..." error; nothing on success.
  virtual boost::asio::awaitable<std::optional<Error>> WriteAll(
      boost::asio::const_buffer bytes) = 0;

  // Closes the connection at once, without any closing handshake; idempotent.
  virtual void Close() = 0;

 protected:
  Transport() = default;
};

}  // namespace wattlark::mqtt::client::transport
