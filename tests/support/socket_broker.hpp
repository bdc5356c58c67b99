#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/packet/packets.hpp"
#include "support/broker_script.hpp"

namespace wattlark::testing {

// One client connection to the socket broker, as its script sees it: the
// steps of ScriptedConnection, blocking on the broker's thread. Every
// packet read and the client's close are events of the broker (see
// BrokerEvents): "0 CONNECT", "0 PUBLISH a/b 42", "0 CLOSED"...
class SocketConnection {
 public:
  SocketConnection(int fd, int stopFd, std::size_t index, BrokerEvents& events)
      : fd_(fd), stopFd_(stopFd), index_(index), events_(events) {}

  // 0 for the first connection, 1 for the next...
  std::size_t Index() const { return index_; }
  // Whether the connection is over, as far as Read has seen: the client closed
  // it, or the broker is stopping (then Read can no longer tell).
  bool Closed() const { return closed_ || stopping_; }

  // The next packet from the client; nothing when the client closed the
  // connection or sent bytes that do not decode, when `bound` passed, or when
  // the broker is stopping.
  std::optional<mqtt::client::Packet> Read(
      std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Waits for room as long as the client reads, at most 10 s; a client that
  // has gone away makes it fail, which the next Read says.
  void Send(std::string bytes);
  // Sends `packet` again and again without reading, as a broker that has
  // stopped reading but keeps sending: until `cap` bytes have gone, the
  // client has stopped taking them for `stall`, or the connection is over.
  // Returns how many bytes went.
  std::size_t Flood(std::string packet, std::size_t cap, std::chrono::milliseconds stall);
  // Throws away what the client sends, unread and unrecorded, until it closes
  // the connection, `bound` passes or the broker stops: the answers a flood
  // has earned can be millions of packets, and decoding and recording each
  // one would keep the broker from its next connection longer than a client
  // waits for a CONNACK.
  void Discard(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Reads the CONNECT and answers it with `connack`.
  std::optional<mqtt::client::Connect> Accept(mqtt::client::Connack connack = {});
  // Answers like a broker (see AnswerFor); false after DISCONNECT.
  bool Answer(const mqtt::client::Packet& packet);
  // Reads and answers until the client disconnects or closes, or the broker stops.
  void Serve();
  // Does nothing for `duration`, or until the broker stops.
  void Pause(std::chrono::milliseconds duration);
  void Record(std::string_view event) { events_.Record(index_, event); }

 private:
  // Whether the client sent bytes (or closed) by `deadline`; notes a stopping broker.
  bool awaitBytes(std::chrono::steady_clock::time_point deadline);

  int fd_;
  int stopFd_;
  std::size_t index_;
  BrokerEvents& events_;
  mqtt::client::FrameSplitter splitter_;
  bool closed_ = false;
  bool stopping_ = false;
};

// A scripted MQTT broker on 127.0.0.1, for what a real broker never does, to
// a client in another process (the client's own tests use ScriptedBroker). It
// accepts one connection at a time and runs the script on it, on a thread of
// its own, then closes it and waits for the next one.
class SocketBroker {
 public:
  using Script = std::function<void(SocketConnection&)>;

  explicit SocketBroker(Script script);
  ~SocketBroker();
  SocketBroker(const SocketBroker&) = delete;
  SocketBroker& operator=(const SocketBroker&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  WaitableLines& Events() { return events_.Lines(); }
  bool WaitFor(std::string_view event, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return events_.WaitFor(event, bound);
  }
  std::vector<std::string> EventsOf(std::size_t index) const { return events_.Of(index); }

 private:
  void run();

  Script script_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  BrokerEvents events_;
  std::thread thread_;
};

}  // namespace wattlark::testing
