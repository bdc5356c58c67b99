#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/packet/packets.hpp"
#include "support/waitable_lines.hpp"

namespace wattlark::mqtt::client {

// One client connection to the fake broker, as its script sees it. Every
// packet read and the client's close are recorded as events of the broker,
// prefixed with the connection's index: "0 CONNECT", "0 PUBLISH a/b 42",
// "0 PUBREL", "0 PINGREQ", "0 DISCONNECT 129", "0 MALFORMED", "0 CLOSED".
class FakeConnection {
 public:
  FakeConnection(int fd, int stopFd, std::size_t index, testing::WaitableLines& events)
      : fd_(fd), stopFd_(stopFd), index_(index), events_(events) {}

  // 0 for the first connection, 1 for the next...
  std::size_t Index() const { return index_; }
  // Whether the connection is over, as far as Read has seen: the client closed
  // it, or the broker is stopping (then Read can no longer tell).
  bool Closed() const { return closed_ || stopping_; }

  // The next packet from the client; nothing when the client closed the
  // connection or sent bytes that do not decode, when `bound` passed, or when
  // the broker is stopping.
  std::optional<Packet> Read(std::chrono::milliseconds bound = std::chrono::seconds(5));
  void Send(std::string_view bytes);
  // Sends `packet` again and again without reading, as a broker that has
  // stopped reading but keeps sending: until `cap` bytes have gone, the
  // client has stopped taking them for `stall`, or the connection is over.
  // Returns how many bytes went.
  std::size_t Flood(std::string_view packet, std::size_t cap, std::chrono::milliseconds stall);
  // Reads the CONNECT and answers it with `connack`.
  std::optional<Connect> Accept(const Connack& connack = {});
  // Answers like a broker: PUBREC for a QoS 2 PUBLISH, PUBACK for QoS 1,
  // PUBCOMP for PUBREL, PINGRESP for PINGREQ. False for DISCONNECT, after
  // which a broker closes the connection.
  bool Answer(const Packet& packet);
  // Reads and answers until the client disconnects or closes, or the broker stops.
  void Serve();
  void Record(std::string_view event);

 private:
  int fd_;
  int stopFd_;
  std::size_t index_;
  testing::WaitableLines& events_;
  FrameSplitter splitter_;
  bool closed_ = false;
  bool stopping_ = false;
};

// A scripted MQTT broker on 127.0.0.1, for what a real broker never does. It
// accepts one connection at a time and runs the script on it, on a thread of
// its own, then closes it and waits for the next one.
class FakeBroker {
 public:
  using Script = std::function<void(FakeConnection&)>;

  explicit FakeBroker(Script script);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  testing::WaitableLines& Events() { return events_; }
  // Waits until an event equals `event` exactly.
  bool WaitFor(std::string_view event, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The events of connection `index`, without the prefix.
  std::vector<std::string> EventsOf(std::size_t index) const;

 private:
  void run();

  Script script_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  testing::WaitableLines events_;
  std::thread thread_;
};

}  // namespace wattlark::mqtt::client
