#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/login.hpp"

namespace wattlark::testing {

// A message as a subscriber received it.
struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  bool operator==(const ReceivedMessage&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ReceivedMessage& m) {
    return out << (m.retain ? "retained " : "") << m.topic << " \"" << m.payload << "\"";
  }
};

// An MQTT v5 subscriber on a plain loopback connection, with its few packets
// written out by hand so that what it sees owes nothing to the client under
// test. It subscribes at QoS 0 with "retain as published", so every message
// keeps the retain flag its publisher gave it, and reads on the calling
// thread, each wait bounded.
class TestSubscriber {
 public:
  // Connects to 127.0.0.1:port and subscribes to `filter`; returns once the
  // broker has granted the subscription (retained messages follow).
  static Result<TestSubscriber> Start(std::uint16_t port, const std::string& filter = "#",
                                      const std::optional<Login>& login = std::nullopt);

  ~TestSubscriber();
  TestSubscriber(TestSubscriber&& other) noexcept;
  TestSubscriber& operator=(TestSubscriber&&) = delete;
  TestSubscriber(const TestSubscriber&) = delete;

  // The next `count` messages, within `bound` in all.
  Result<std::vector<ReceivedMessage>> Receive(
      std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  explicit TestSubscriber(int fd) : fd_(fd) {}

  // One whole packet (fixed header included) by `deadline`.
  Result<std::string> readPacket(std::chrono::steady_clock::time_point deadline);
  std::optional<Error> readSome(std::chrono::steady_clock::time_point deadline);
  std::optional<Error> send(const std::string& bytes);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace wattlark::testing
