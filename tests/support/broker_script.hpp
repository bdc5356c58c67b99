#pragma once

// What the scripted brokers share, whatever carries their bytes: how a packet
// reads as an event, how a broker answers one, and the events a test waits on.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/packet/packets.hpp"
#include "platform/error.hpp"
#include "support/waitable_lines.hpp"

namespace wattlark::testing {

// "CONNECT", "PUBLISH a/b 42", "PUBREL", "PINGREQ", "DISCONNECT 129"...
std::string DescribePacket(const mqtt::client::Packet& packet);

class BrokerEvents;

// `packet` again and again, to 64 KiB at least: what a flood writes at a time.
// A flood keeps its place in it, so that packets stay whole on the wire.
std::string FloodBurst(std::string_view packet);

// The next whole packet of what arrived, recorded as an event of connection
// `index`: nothing while one is incomplete; for bytes that do not decode,
// "MALFORMED" and an empty packet.
std::optional<std::optional<mqtt::client::Packet>> TakePacket(mqtt::client::FrameSplitter& splitter,
                                                              BrokerEvents& events,
                                                              std::size_t index);

// How a broker answers a packet: PUBREC for a QoS 2 PUBLISH, PUBACK for QoS 1,
// PUBCOMP for PUBREL, PINGRESP for PINGREQ, nothing for the rest. `goOn` is
// false for DISCONNECT, after which a broker closes the connection.
struct BrokerAnswer {
  std::string bytes;
  bool goOn = true;
};
BrokerAnswer AnswerFor(const mqtt::client::Packet& packet);

// What every connection to a scripted broker saw, prefixed with the
// connection's index: "0 CONNECT", "0 PUBLISH a/b 42", "0 MALFORMED",
// "0 CLOSED" (the client closed it). Any thread may wait on them.
class BrokerEvents {
 public:
  void Record(std::size_t index, std::string_view event) {
    lines_.Add(std::to_string(index) + " " + std::string(event));
  }
  WaitableLines& Lines() { return lines_; }
  // Waits until an event equals `event` exactly.
  bool WaitFor(std::string_view event,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The events of connection `index`, without the prefix.
  std::vector<std::string> Of(std::size_t index) const;

 private:
  WaitableLines lines_;
};

}  // namespace wattlark::testing
