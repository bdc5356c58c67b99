#pragma once

// Field-level reading and writing shared by the packet encoders and decoders.
// Internal to the codec: other layers use encode.hpp, decode.hpp and friends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client/packet/packet_error.hpp"
#include "mqtt/client/packet/types.hpp"

namespace wattlark::mqtt::client {

// Whether `text` may travel as an MQTT UTF-8 string: well-formed UTF-8
// without U+0000 (surrogates and overlong forms are not well-formed).
bool IsMqttUtf8(std::string_view text);

// Reads the fields of one packet body in order. Every read is checked against
// the bytes present. The first failure sticks: later reads return zero values
// and empty strings, so a decoder reads its fields in sequence and looks at
// the outcome once, where it matters.
class Reader {
 public:
  Reader(std::string_view body, PacketType packet) : rest_(body), packet_(packet) {}

  bool Ok() const { return !error_.has_value(); }
  bool AtEnd() const { return rest_.empty(); }

  // Each `what` names the field for the error text ("packet identifier").
  std::uint8_t Byte(std::string_view what);
  std::uint16_t TwoByte(std::string_view what);
  std::uint32_t FourByte(std::string_view what);
  std::uint32_t VarInt(std::string_view what);
  std::string Utf8(std::string_view what);
  std::string Binary(std::string_view what);
  // The next `size` bytes as a reader of their own (a property list); its
  // failure must be handed back with Adopt.
  Reader Sub(std::size_t size, std::string_view what);
  std::string_view Rest();

  void Adopt(Reader& sub);
  // Fails unless every byte has been read.
  void ExpectEnd();

  void Malformed(std::string_view detail);
  void ProtocolError(std::string_view detail);
  void Fail(ReasonCode reason, std::string text);

  std::optional<PacketError> TakeError() { return std::move(error_); }

 private:
  std::string_view take(std::size_t size, std::string_view what);

  std::string_view rest_;
  PacketType packet_;
  std::optional<PacketError> error_;
};

// "malformed PUBREC packet: <detail>"
PacketError MalformedPacket(PacketType packet, std::string_view detail);
// "protocol error in PUBREC packet: <detail>"
PacketError ProtocolViolation(PacketType packet, std::string_view detail);

// Appends packet fields to a string. Strings longer than 65535 bytes and text
// that is not MQTT UTF-8 cannot be sent: the first such field sticks as the
// error and the output is then worthless.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Byte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void TwoByte(std::uint16_t value);
  void FourByte(std::uint32_t value);
  void VarInt(std::uint32_t value);
  void Utf8(std::string_view text, std::string_view what);
  void Binary(std::string_view data, std::string_view what);
  void Raw(std::string_view bytes) { out_.append(bytes); }
  void Fail(std::string text);

  bool Ok() const { return !error_.has_value(); }
  std::optional<Error> TakeError() { return std::move(error_); }

 private:
  std::string& out_;
  std::optional<Error> error_;
};

// Room left at the front of an output string for the fixed header: the body is
// written after it and FinishPacket moves the header into place, so a packet
// is built in one allocation without knowing its size in advance.
inline constexpr std::size_t kHeaderRoom = 5;

// `out` holds kHeaderRoom bytes of room and then the body: writes the fixed
// header just before the body and drops the unused room. Fails when the body
// is longer than a remaining length can say.
std::optional<Error> FinishPacket(std::string& out, std::uint8_t firstByte);

}  // namespace wattlark::mqtt::client
