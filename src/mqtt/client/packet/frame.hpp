#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client/packet/packet_error.hpp"
#include "mqtt/client/packet/types.hpp"

namespace wattlark::mqtt::client {

// One whole packet as it arrived: the first byte of its fixed header and its
// body, the "remaining length" bytes after the header. Views the bytes it was
// cut from.
struct Frame {
  std::uint8_t header = 0;
  std::string_view body;

  PacketType Type() const { return static_cast<PacketType>(header >> 4); }
  std::uint8_t Flags() const { return header & 0x0F; }
};

// `bytes` as exactly one packet: its fixed header must be well formed and its
// remaining length must match the bytes that follow.
std::expected<Frame, PacketError> ParseFrame(std::string_view bytes);

// Cuts the byte stream of a connection into packets, whatever the chunks the
// stream arrives in. One per connection.
class FrameSplitter {
 public:
  // We announce no Maximum Packet Size, but a broker has no reason to send us
  // anything near this (its packets are acknowledgements and a CONNACK whose
  // strings are at most 64 KiB each), and a device this small must not buffer
  // whatever a broken peer claims is coming.
  static constexpr std::size_t kDefaultMaximumPacketSize = 256 * 1024;

  // Packets longer than `maximumPacketSize` (fixed header included) are refused.
  explicit FrameSplitter(std::size_t maximumPacketSize = kDefaultMaximumPacketSize)
      : maximum_(maximumPacketSize) {}

  // Takes the next bytes read from the connection. Invalidates the frames
  // returned so far.
  void Append(std::string_view bytes);

  // The next whole packet, or nothing until more bytes arrive. An error means
  // the stream cannot be cut any further: a remaining length that is not a
  // valid variable byte integer (kMalformedPacket) or a packet larger than
  // the maximum (kPacketTooLarge); every later call returns it again.
  std::expected<std::optional<Frame>, PacketError> Next();

 private:
  std::size_t maximum_;
  std::string buffer_;
  std::size_t start_ = 0;  // the bytes before it have been handed out
  std::optional<PacketError> failed_;
};

}  // namespace wattlark::mqtt::client
