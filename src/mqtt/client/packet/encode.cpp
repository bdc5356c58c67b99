/*
 * Turns typed packets into the bytes to send, or into an error when a field cannot be encoded.
 * Packets with a variable layout go through build, which leaves room for the fixed header, lets a
 * callback write the body and then completes the header. Acknowledgements, DISCONNECT and AUTH
 * without properties take a shorter way and are put together byte by byte in their shortest form.
 * PUBLISH is left to EncodedPublish.
 */
#include "mqtt/client/packet/encode.hpp"

#include "mqtt/client/packet/encoded_publish.hpp"
#include "mqtt/client/packet/property_codec.hpp"
#include "mqtt/client/packet/topic_name.hpp"
#include "mqtt/client/packet/wire.hpp"

namespace wattlark::mqtt::client {
namespace {

// The type goes into the high four bits and the flags into the low four: PUBREL, type 6, with
// flags 0x02 gives 0x62.
std::uint8_t firstByte(PacketType type, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags);
}

// Runs `body(writer)` after the room for the fixed header and finishes the packet.
template <class Body>
Result<std::string> build(PacketType type, std::uint8_t flags, Body&& body) {
  // The remaining length in the header takes one to four bytes and is known only once the body is
  // written, hence the room kept in front.
  std::string out(kHeaderRoom, '\0');
  Writer writer(out);
  body(writer);
  // Errors raised inside the body surface here, so a callback may go on writing after a failure:
  // the unfinished bytes are dropped and the error gets the packet's name in front.
  if (auto error = writer.TakeError()) {
    return Fail(Error::Wrap(std::string(PacketTypeName(type)) + ": ", *error));
  }
  if (auto error = FinishPacket(out, firstByte(type, flags))) return Fail(std::move(*error));
  return out;
}

// Compares with a default-constructed set, which is built once and then shared by later calls.
bool isEmpty(const Properties& properties) {
  static const Properties kNone;
  return properties == kNone;
}

template <class T>
Result<std::string> encodePublishResponse(const T& ack) {
  // Identifier 0 is not valid in MQTT, and EncodePublishResponse below returns a plain string with
  // no way to report it, so it is refused here.
  if (ack.packetId == 0) {
    return Fail(Error(std::string(PacketTypeName(T::kPacketType)) + ": packet identifier 0"));
  }
  if (isEmpty(ack.properties))
    return EncodePublishResponse(T::kPacketType, ack.packetId, ack.reason);
  const std::uint8_t flags = T::kPacketType == PacketType::kPubrel ? 0x02 : 0x00;
  return build(T::kPacketType, flags, [&](Writer& w) {
    w.TwoByte(ack.packetId);
    // The reason is written even for success, because the properties after it can only be found
    // behind a reason code.
    w.Byte(static_cast<std::uint8_t>(ack.reason));
    WriteProperties(w, ack.properties, {T::kPacketType});
  });
}

// DISCONNECT or AUTH without properties: the reason code alone, or nothing for success.
std::string reasonOnly(PacketType type, ReasonCode reason) {
  // The second byte is the remaining length, so success takes two bytes in all and another reason
  // three.
  if (reason == ReasonCode::kSuccess) return {static_cast<char>(firstByte(type)), '\0'};
  return {static_cast<char>(firstByte(type)), '\1', static_cast<char>(reason)};
}

template <class T>
Result<std::string> encodeReasonOnly(const T& packet) {
  if (isEmpty(packet.properties)) return reasonOnly(T::kPacketType, packet.reason);
  return build(T::kPacketType, 0, [&](Writer& w) {
    w.Byte(static_cast<std::uint8_t>(packet.reason));
    WriteProperties(w, packet.properties, {T::kPacketType});
  });
}

}  // namespace

Result<std::string> Encode(const Connect& c) {
  return build(PacketType::kConnect, 0, [&](Writer& w) {
    w.Utf8("MQTT", "protocol name");
    w.Byte(5);
    // The flags announce which fields follow and must agree with the conditions further down.
    // Clean start, a will at QoS 1 without retain and a user name give 0x02 | 0x04 | 0x08 | 0x80 =
    // 0x8E.
    std::uint8_t flags = c.cleanStart ? 0x02 : 0x00;
    if (c.will) {
      flags |= static_cast<std::uint8_t>(0x04 | static_cast<std::uint8_t>(c.will->qos) << 3 |
                                         (c.will->retain ? 0x20 : 0x00));
    }
    if (c.password) flags |= 0x40;
    if (c.userName) flags |= 0x80;
    w.Byte(flags);
    w.TwoByte(c.keepAlive);
    WriteProperties(w, c.properties, {PacketType::kConnect});
    w.Utf8(c.clientId, "client identifier");
    if (c.will) {
      // The flags byte has been written by now, but a failure still makes build discard the whole
      // packet, so a wrong QoS does not reach the result.
      if (c.will->qos > QoS::kExactlyOnce) w.Fail("invalid will QoS");
      if (auto error = ValidateTopicName(c.will->topic)) w.Fail("will: " + error->Text());
      WriteProperties(w, c.will->properties, {PacketType::kConnect, true});
      w.Utf8(c.will->topic, "will topic");
      w.Binary(c.will->payload, "will payload");
    }
    // The order on the wire is fixed: client identifier, will, user name, password. It differs
    // from the order in which the flags are set above.
    if (c.userName) w.Utf8(*c.userName, "user name");
    if (c.password) w.Binary(*c.password, "password");
  });
}

Result<std::string> Encode(const Connack& c) {
  return build(PacketType::kConnack, 0, [&](Writer& w) {
    w.Byte(c.sessionPresent ? 0x01 : 0x00);
    w.Byte(static_cast<std::uint8_t>(c.reason));
    WriteProperties(w, c.properties, {PacketType::kConnack});
  });
}

Result<std::string> Encode(const Publish& p) {
  // At QoS 0 both a packet identifier and DUP are refused; at the higher levels the identifier
  // must not be 0, while DUP is free. QoS 1 with identifier 0 fails, for example, and QoS 0 with
  // identifier 0 and no DUP passes.
  if (p.qos == QoS::kAtMostOnce ? p.packetId != 0 || p.dup : p.packetId == 0) {
    return Fail(Error("PUBLISH: packet identifier or DUP flag does not fit QoS " +
                      std::to_string(static_cast<int>(p.qos))));
  }
  auto message = EncodedPublish::Make(p.topic, p.payload, p.qos, p.retain, p.properties);
  if (!message) return Fail(Error::Wrap("PUBLISH: ", message.error()));
  // Make takes neither the identifier nor DUP, so both are set on the finished message before its
  // bytes are copied out.
  message->SetPacketId(p.packetId);
  message->SetDup(p.dup);
  return std::string(message->Bytes());
}

Result<std::string> Encode(const Puback& packet) {
  return encodePublishResponse(packet);
}
Result<std::string> Encode(const Pubrec& packet) {
  return encodePublishResponse(packet);
}
Result<std::string> Encode(const Pubrel& packet) {
  return encodePublishResponse(packet);
}
Result<std::string> Encode(const Pubcomp& packet) {
  return encodePublishResponse(packet);
}
Result<std::string> Encode(const Disconnect& packet) {
  return encodeReasonOnly(packet);
}
Result<std::string> Encode(const Auth& packet) {
  return encodeReasonOnly(packet);
}

// A ping is the fixed header alone: the type byte and a remaining length of 0.
std::string Encode(const Pingreq&) {
  return {char(firstByte(PacketType::kPingreq)), '\0'};
}
std::string Encode(const Pingresp&) {
  return {char(firstByte(PacketType::kPingresp)), '\0'};
}

// Builds the form without properties. PUBACK for identifier 0x1234 is 40 02 12 34 on success and
// 40 03 12 34 10 with reason 0x10. The identifier goes out high byte first and is taken as given,
// so callers must pass one that is not 0.
std::string EncodePublishResponse(PacketType type, std::uint16_t packetId, ReasonCode reason) {
  const std::uint8_t flags = type == PacketType::kPubrel ? 0x02 : 0x00;
  std::string out{static_cast<char>(firstByte(type, flags)), '\2', static_cast<char>(packetId >> 8),
                  static_cast<char>(packetId & 0xFF)};
  if (reason != ReasonCode::kSuccess) {
    // The remaining length grows from 2 to 3 to count the reason byte appended next.
    out[1] = '\3';
    out.push_back(static_cast<char>(reason));
  }
  return out;
}

// Normal disconnection gives E0 00; reason 0x04, which asks the broker to publish the will, gives
// E0 01 04.
std::string EncodeDisconnect(ReasonCode reason) {
  return reasonOnly(PacketType::kDisconnect, reason);
}

}  // namespace wattlark::mqtt::client
