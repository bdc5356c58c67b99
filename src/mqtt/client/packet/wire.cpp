/*
 * Turns packet bodies into fields and fields back into bytes, with integers most significant byte
 * first. On the reading side the fixed-size reads go through take, which checks the length and
 * consumes the bytes, while VarInt lets ReadVarInt find its own length. Both Reader and Writer
 * keep the first error and leave it to the caller to collect. After a Writer has appended the
 * body, FinishPacket puts the fixed header in front of it.
 */
#include "mqtt/client/packet/wire.hpp"

#include "mqtt/client/packet/varint.hpp"
#include "platform/concat.hpp"
#include "platform/utf8.hpp"

namespace wattlark::mqtt::client {
namespace {

constexpr std::size_t kMaxStringSize = 0xFFFF;

}  // namespace

bool IsMqttUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = platform::DecodeRune(text, pos);
    // U+0000 is well-formed UTF-8, so it needs its own test beside the decoder's verdict.
    if (!decoded.valid || decoded.rune == 0) return false;
    pos += decoded.size;
  }
  return true;
}

PacketError MalformedPacket(PacketType packet, std::string_view detail) {
  return {ReasonCode::kMalformedPacket,
          Error(platform::Concat({"malformed ", PacketTypeName(packet), " packet: ", detail}))};
}

PacketError ProtocolViolation(PacketType packet, std::string_view detail) {
  return {
      ReasonCode::kProtocolError,
      Error(platform::Concat({"protocol error in ", PacketTypeName(packet), " packet: ", detail}))};
}

// An empty result can mean a failure or a request for zero bytes; callers that must tell them
// apart look at Ok(). A failed read consumes nothing.
std::string_view Reader::take(std::size_t size, std::string_view what) {
  if (!Ok()) return {};
  if (size > rest_.size()) {
    Malformed(platform::Concat({"truncated ", what}));
    return {};
  }
  const auto taken = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return taken;
}

std::uint8_t Reader::Byte(std::string_view what) {
  const auto bytes = take(1, what);
  return bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);
}

std::uint16_t Reader::TwoByte(std::string_view what) {
  const auto bytes = take(2, what);
  if (bytes.empty()) return 0;
  // The casts to unsigned keep bytes of 0x80 and above from being sign-extended: 0x12 0xF4 gives
  // 0x12F4.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[0]) << 8 |
                                    static_cast<std::uint8_t>(bytes[1]));
}

std::uint32_t Reader::FourByte(std::string_view what) {
  const auto bytes = take(4, what);
  std::uint32_t value = 0;
  // After a failed take there are no bytes to loop over, and the value stays 0.
  for (char byte : bytes)
    value = value << 8 | static_cast<std::uint8_t>(byte);
  return value;
}

std::uint32_t Reader::VarInt(std::string_view what) {
  if (!Ok()) return 0;
  const auto read = ReadVarInt(rest_);
  switch (read.status) {
    case VarIntRead::Status::kOk:
      rest_.remove_prefix(read.size);
      return read.value;
    // The body is already complete here, so an integer cut short is an error, not a reason to wait
    // for more bytes.
    case VarIntRead::Status::kIncomplete:
      Malformed(platform::Concat({"truncated ", what}));
      return 0;
    case VarIntRead::Status::kMalformed:
      Malformed(platform::Concat({"invalid variable byte integer in ", what}));
      return 0;
  }
  return 0;
}

std::string Reader::Utf8(std::string_view what) {
  const auto size = TwoByte(what);
  const auto text = take(size, what);
  // Covers both reads above: when the length is missing, size is 0 and take returns at once
  // because the error is set.
  if (!Ok()) return {};
  if (!IsMqttUtf8(text)) {
    Malformed(platform::Concat({what, " is not valid UTF-8 or holds U+0000"}));
    return {};
  }
  return std::string(text);
}

std::string Reader::Binary(std::string_view what) {
  const auto size = TwoByte(what);
  return std::string(take(size, what));
}

Reader Reader::Sub(std::size_t size, std::string_view what) {
  Reader sub(take(size, what), packet_);
  // A failed take leaves the sub-reader empty; without a copy of the error it would look like a
  // valid empty list.
  if (!Ok()) sub.error_ = error_;
  return sub;
}

std::string_view Reader::Rest() {
  if (!Ok()) return {};
  const auto rest = rest_;
  // Marks the remaining bytes as consumed, so that a later ExpectEnd passes.
  rest_ = {};
  return rest;
}

void Reader::Adopt(Reader& sub) {
  // An error the parent already has came first and wins over the sub-reader's.
  if (Ok() && !sub.Ok()) error_ = std::move(sub.error_);
}

void Reader::ExpectEnd() {
  if (Ok() && !rest_.empty()) {
    Malformed(std::to_string(rest_.size()) + " unexpected bytes at the end");
  }
}

void Reader::Malformed(std::string_view detail) {
  if (Ok()) error_ = MalformedPacket(packet_, detail);
}

void Reader::ProtocolError(std::string_view detail) {
  if (Ok()) error_ = ProtocolViolation(packet_, detail);
}

void Reader::Fail(ReasonCode reason, std::string text) {
  if (Ok()) error_ = PacketError{reason, Error(std::move(text))};
}

void Writer::TwoByte(std::uint16_t value) {
  Byte(static_cast<std::uint8_t>(value >> 8));
  Byte(static_cast<std::uint8_t>(value));
}

void Writer::FourByte(std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    Byte(static_cast<std::uint8_t>(value >> shift));
}

void Writer::VarInt(std::uint32_t value) {
  // AppendVarInt has no limit of its own and would write a fifth byte for a larger value.
  if (value > kMaxVarInt) {
    Fail("variable byte integer " + std::to_string(value) + " is out of range");
    return;
  }
  AppendVarInt(out_, value);
}

void Writer::Utf8(std::string_view text, std::string_view what) {
  if (!IsMqttUtf8(text)) {
    Fail(platform::Concat({what, " is not valid UTF-8 or holds U+0000"}));
    return;
  }
  // Both kinds of string share one layout, a two-byte length and then the bytes, so the size limit
  // is checked in Binary.
  Binary(text, what);
}

void Writer::Binary(std::string_view data, std::string_view what) {
  // Checked before anything is written, since the cast below would cut 65536 down to a length of
  // 0.
  if (data.size() > kMaxStringSize) {
    Fail(platform::Concat({what, " is longer than 65535 bytes"}));
    return;
  }
  TwoByte(static_cast<std::uint16_t>(data.size()));
  Raw(data);
}

void Writer::Fail(std::string text) {
  if (Ok()) error_ = Error(std::move(text));
}

std::optional<Error> FinishPacket(std::string& out, std::uint8_t firstByte) {
  // Relies on the caller having put kHeaderRoom bytes in first; with a shorter string the
  // subtraction would wrap around.
  const std::size_t body = out.size() - kHeaderRoom;
  if (body > kMaxVarInt) return Error("packet too large: " + std::to_string(body) + " bytes");
  std::string header(1, static_cast<char>(firstByte));
  AppendVarInt(header, static_cast<std::uint32_t>(body));
  // The header ends exactly where the body begins. A 10-byte body needs a 2-byte header, so it
  // goes to offsets 3 and 4 and the first 3 bytes are erased. The longest header, one byte plus a
  // four-byte length, fills the room and gives a start of 0.
  const std::size_t start = kHeaderRoom - header.size();
  out.replace(start, header.size(), header);
  out.erase(0, start);
  return std::nullopt;
}

}  // namespace wattlark::mqtt::client
