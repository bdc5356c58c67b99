/*
 * Turns the bytes of one received MQTT 5 packet into a typed packet or an error. Decode checks the
 * packet type and the fixed flags, then hands a Reader over the body to the decoder for that type.
 * The decoders read fields strictly in wire order and do not return at the first bad one: errors
 * gather in the Reader, and finish turns them into the result. Checks on values already read are
 * therefore mostly guarded by Ok(), so that they do not judge a field that could not be read.
 */
#include "mqtt/client/packet/decode.hpp"

#include "mqtt/client/packet/property_codec.hpp"
#include "mqtt/client/packet/wire.hpp"
#include "platform/quote.hpp"

namespace wattlark::mqtt::client {
namespace {

using Decoded = std::expected<Packet, PacketError>;

// Common last step of the decoders. ExpectEnd has to run before TakeError, so that leftover bytes
// are reported as an error too; the packet is handed out only when there is none.
template <class T>
Decoded finish(Reader& reader, T&& packet) {
  reader.ExpectEnd();
  if (auto error = reader.TakeError()) return std::unexpected(std::move(*error));
  return Packet(std::forward<T>(packet));
}

// Wildcards belong in subscription filters; the topic a message is published to must not contain
// one.
bool hasWildcard(std::string_view topic) {
  return topic.find_first_of("+#") != topic.npos;
}

Decoded decodeConnect(Reader& r) {
  Connect c;
  const auto name = r.Utf8("protocol name");
  const auto level = r.Byte("protocol level");
  // Name and level are judged together once both are read, and a mismatch gets its own reason code
  // rather than the one for a malformed packet.
  if (r.Ok() && (name != "MQTT" || level != 5)) {
    r.Fail(ReasonCode::kUnsupportedProtocolVersion,
           "unsupported protocol " + platform::Quote(name) + " level " + std::to_string(level));
  }
  const auto flags = r.Byte("connect flags");
  const bool will = (flags & 0x04) != 0;
  // The will's QoS sits in bits 3 and 4. Flags 0x2E, for example, mean clean start (0x02), a will
  // (0x04), QoS 1 (0x2E >> 3 is 5, and 5 & 3 is 1) and will retain (0x20).
  const auto willQos = static_cast<std::uint8_t>((flags >> 3) & 0x03);
  const bool willRetain = (flags & 0x20) != 0;
  if ((flags & 0x01) != 0) r.Malformed("reserved connect flag set");
  if (willQos == 3) r.Malformed("will QoS 3");
  // Without the will flag no will fields follow, so settings for one contradict the packet.
  if (!will && (willQos != 0 || willRetain)) r.Malformed("will QoS or retain without a will");
  c.cleanStart = (flags & 0x02) != 0;
  c.keepAlive = r.TwoByte("keep alive");
  ReadProperties(r, {PacketType::kConnect}, c.properties);
  c.clientId = r.Utf8("client identifier");
  if (will) {
    Will& w = c.will.emplace();
    w.qos = static_cast<QoS>(willQos);
    w.retain = willRetain;
    // The will has a property list of its own, apart from the one of CONNECT; the second argument,
    // true, selects the will's context.
    ReadProperties(r, {PacketType::kConnect, true}, w.properties);
    w.topic = r.Utf8("will topic");
    w.payload = r.Binary("will payload");
    if (r.Ok() && (w.topic.empty() || hasWildcard(w.topic))) {
      r.ProtocolError("invalid will topic");
    }
  }
  // User name and password come last, in this order, and each depends on its own flag: a password
  // without a user name is accepted.
  if ((flags & 0x80) != 0) c.userName = r.Utf8("user name");
  if ((flags & 0x40) != 0) c.password = r.Binary("password");
  return finish(r, std::move(c));
}

Decoded decodeConnack(Reader& r) {
  Connack c;
  const auto flags = r.Byte("acknowledge flags");
  if ((flags & 0xFE) != 0) r.Malformed("reserved acknowledge flags set");
  c.sessionPresent = (flags & 0x01) != 0;
  c.reason = static_cast<ReasonCode>(r.Byte("reason code"));
  ReadProperties(r, {PacketType::kConnack}, c.properties);
  // A broker that refuses the connection has no session to resume, so this combination is a
  // protocol error even though both bytes are valid alone.
  if (r.Ok() && c.sessionPresent && IsFailure(c.reason)) {
    r.ProtocolError("session present with a failure reason code");
  }
  return finish(r, std::move(c));
}

Decoded decodePublish(Reader& r, std::uint8_t flags) {
  Publish p;
  p.dup = (flags & 0x08) != 0;
  p.retain = (flags & 0x01) != 0;
  // Flags 0x0B, for example, mean DUP (0x08), QoS 1 (0x0B >> 1 is 5, and 5 & 3 is 1) and retain
  // (0x01).
  const auto qos = static_cast<std::uint8_t>((flags >> 1) & 0x03);
  if (qos == 3) r.Malformed("QoS 3");
  if (qos == 0 && p.dup) r.Malformed("DUP flag set at QoS 0");
  p.qos = static_cast<QoS>(qos);
  p.topic = r.Utf8("topic name");
  // At QoS 0 the packet carries no identifier. Reading one anyway would take the first two bytes
  // of the properties.
  if (p.qos != QoS::kAtMostOnce) {
    p.packetId = r.TwoByte("packet identifier");
    if (r.Ok() && p.packetId == 0) r.ProtocolError("packet identifier 0");
  }
  ReadProperties(r, {PacketType::kPublish}, p.properties);
  // The payload has no length field: it is whatever follows the properties, possibly nothing, so
  // it must be read last.
  p.payload = std::string(r.Rest());
  if (r.Ok() && hasWildcard(p.topic)) r.ProtocolError("topic name holds a wildcard");
  // An empty topic is valid when a Topic Alias stands in for it. The alias is not resolved here;
  // the packet keeps its empty topic.
  if (r.Ok() && p.topic.empty() && !p.properties.topicAlias) {
    r.ProtocolError("empty topic name without a Topic Alias");
  }
  return finish(r, std::move(p));
}

// Serves PUBACK, PUBREC, PUBREL and PUBCOMP, which share one layout. A body of 00 07 gives
// identifier 7 and leaves the reason at its default; 00 07 10 adds reason 0x10.
template <class T>
Decoded decodePublishResponse(Reader& r) {
  T ack;
  ack.packetId = r.TwoByte("packet identifier");
  if (r.Ok() && ack.packetId == 0) r.ProtocolError("packet identifier 0");
  // Short forms: without properties (remaining length 3), and without reason
  // code either (2) for success.
  if (!r.AtEnd()) ack.reason = static_cast<ReasonCode>(r.Byte("reason code"));
  if (!r.AtEnd()) ReadProperties(r, {T::kPacketType}, ack.properties);
  return finish(r, std::move(ack));
}

// Serves SUBACK and UNSUBACK. Unlike the acknowledgements of a publish, these have no short form:
// the property list is always read, and the bytes after it are one reason code per topic filter. A
// body of 00 05 00 01 00 gives identifier 5, no properties and the reasons 1 and 0.
template <class T>
Decoded decodeSubscribeResponse(Reader& r) {
  T ack;
  ack.packetId = r.TwoByte("packet identifier");
  if (r.Ok() && ack.packetId == 0) r.ProtocolError("packet identifier 0");
  ReadProperties(r, {T::kPacketType}, ack.properties);
  const auto reasons = r.Rest();
  if (r.Ok() && reasons.empty()) r.Malformed("no reason codes");
  for (char reason : reasons)
    ack.reasons.push_back(static_cast<ReasonCode>(reason));
  return finish(r, std::move(ack));
}

// DISCONNECT and AUTH: a remaining length of 0 means reason 0 without
// properties, 1 a reason code without properties.
template <class T>
Decoded decodeReasonOnly(Reader& r) {
  T packet;
  if (!r.AtEnd()) packet.reason = static_cast<ReasonCode>(r.Byte("reason code"));
  if (!r.AtEnd()) ReadProperties(r, {T::kPacketType}, packet.properties);
  return finish(r, std::move(packet));
}

// The fixed flags of every type but PUBLISH, whose flags carry its settings.
std::uint8_t requiredFlags(PacketType type) {
  switch (type) {
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return 0x02;
    default:
      return 0x00;
  }
}

}  // namespace

std::expected<Packet, PacketError> Decode(const Frame& frame) {
  const PacketType type = frame.Type();
  // Type 0 is caught first, since it would otherwise leave the switch below and be reported as a
  // protocol violation instead of a malformed packet.
  if (type == static_cast<PacketType>(0)) {
    return std::unexpected(PacketError{ReasonCode::kMalformedPacket,
                                       Error("malformed packet: reserved packet type 0")});
  }
  if (type != PacketType::kPublish && frame.Flags() != requiredFlags(type)) {
    return std::unexpected(
        MalformedPacket(type, "reserved flags " + std::to_string(frame.Flags())));
  }
  Reader r(frame.body, type);
  switch (type) {
    case PacketType::kConnect:
      return decodeConnect(r);
    case PacketType::kConnack:
      return decodeConnack(r);
    case PacketType::kPublish:
      return decodePublish(r, frame.Flags());
    case PacketType::kPuback:
      return decodePublishResponse<Puback>(r);
    case PacketType::kPubrec:
      return decodePublishResponse<Pubrec>(r);
    case PacketType::kPubrel:
      return decodePublishResponse<Pubrel>(r);
    case PacketType::kPubcomp:
      return decodePublishResponse<Pubcomp>(r);
    case PacketType::kSuback:
      return decodeSubscribeResponse<Suback>(r);
    case PacketType::kUnsuback:
      return decodeSubscribeResponse<Unsuback>(r);
    case PacketType::kPingreq:
      // The ping packets have no body, so finish has only to make sure that no byte is there.
      return finish(r, Pingreq{});
    case PacketType::kPingresp:
      return finish(r, Pingresp{});
    case PacketType::kDisconnect:
      return decodeReasonOnly<Disconnect>(r);
    case PacketType::kAuth:
      return decodeReasonOnly<Auth>(r);
    // Named rather than covered by a default, so that the compiler can warn when an enumerator is
    // not handled.
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      break;
  }
  return std::unexpected(ProtocolViolation(type, "a client never receives one"));
}

std::expected<Packet, PacketError> DecodePacket(std::string_view bytes) {
  auto frame = ParseFrame(bytes);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return Decode(*frame);
}

}  // namespace wattlark::mqtt::client
