/*
 * Finds packet boundaries from the fixed header: one type and flags byte, then the remaining
 * length as a variable byte integer. ParseFrame wants exactly one packet and treats missing bytes
 * as an error, while FrameSplitter keeps them in a buffer and waits for more. Both rely on
 * readHeader, which tells an incomplete header from a malformed one. The returned frames are
 * views, so a frame must be used before its bytes change.
 */
#include "mqtt/client/packet/frame.hpp"

#include "mqtt/client/packet/varint.hpp"
#include "mqtt/client/packet/wire.hpp"

namespace wattlark::mqtt::client {
namespace {

struct Header {
  std::size_t size;  // of the fixed header
  std::uint32_t remaining;
};

// The fixed header at the start of `bytes`, or nothing when it is incomplete.
std::expected<std::optional<Header>, PacketError> readHeader(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto read = ReadVarInt(bytes.substr(1));
  switch (read.status) {
    case VarIntRead::Status::kIncomplete:
      return std::nullopt;
    case VarIntRead::Status::kMalformed:
      return std::unexpected(
          MalformedPacket(static_cast<PacketType>(static_cast<std::uint8_t>(bytes[0]) >> 4),
                          "invalid remaining length"));
    case VarIntRead::Status::kOk:
      break;
  }
  return Header{1 + read.size, read.value};
}

}  // namespace

std::expected<Frame, PacketError> ParseFrame(std::string_view bytes) {
  auto header = readHeader(bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto type =
      static_cast<PacketType>(bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]) >> 4);
  if (!*header) return std::unexpected(MalformedPacket(type, "truncated fixed header"));
  const auto& [size, remaining] = **header;
  // Cannot wrap below zero, since the header was read from these same bytes and is never longer
  // than they are.
  if (bytes.size() - size != remaining) {
    return std::unexpected(MalformedPacket(type, "remaining length " + std::to_string(remaining) +
                                                     " but " + std::to_string(bytes.size() - size) +
                                                     " bytes follow"));
  }
  return Frame{static_cast<std::uint8_t>(bytes[0]), bytes.substr(size)};
}

void FrameSplitter::Append(std::string_view bytes) {
  // Consumed bytes are dropped here and not in Next, so frames already handed out stay readable
  // until the next Append.
  buffer_.erase(0, start_);
  start_ = 0;
  buffer_.append(bytes);
}

std::expected<std::optional<Frame>, PacketError> FrameSplitter::Next() {
  if (failed_) return std::unexpected(*failed_);
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  auto header = readHeader(rest);
  if (!header) {
    failed_ = header.error();
    return std::unexpected(std::move(header.error()));
  }
  if (!*header) return std::nullopt;
  const auto& [size, remaining] = **header;
  // Checked before waiting for the body, so an oversized packet is refused on its header alone.
  // With the default limit of 262144, a 4-byte header claiming 262140 bytes passes and one
  // claiming 262141 does not.
  if (size + remaining > maximum_) {
    const auto type = static_cast<PacketType>(static_cast<std::uint8_t>(rest[0]) >> 4);
    failed_ = PacketError{ReasonCode::kPacketTooLarge,
                          Error(std::string(PacketTypeName(type)) + " packet too large: " +
                                std::to_string(size + remaining) + " bytes, more than the " +
                                std::to_string(maximum_) + " we accept")};
    return std::unexpected(*failed_);
  }
  // start_ has not moved, so the next call reads the same header again with more bytes behind it.
  if (rest.size() - size < remaining) return std::nullopt;
  start_ += size + remaining;
  return Frame{static_cast<std::uint8_t>(rest[0]), rest.substr(size, remaining)};
}

}  // namespace wattlark::mqtt::client
