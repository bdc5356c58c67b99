/*
 * Builds one PUBLISH packet as a single string and later changes it in place. Both public
 * factories end in make, which checks topic, QoS and total length before it writes a byte, then
 * records where the topic starts and which flags the packet was made with. The other methods work
 * on those bytes by offset, so no decoded copy has to be kept in step with them. Of these methods
 * only FitTo changes the packet's length, by running make again.
 */
#include "mqtt/client/packet/encoded_publish.hpp"

#include <algorithm>

#include "mqtt/client/packet/property_codec.hpp"
#include "mqtt/client/packet/topic_name.hpp"
#include "mqtt/client/packet/varint.hpp"

namespace wattlark::mqtt::client {
namespace {

Result<EncodedPublish> fail(std::optional<Error> error) {
  return Fail(std::move(*error));
}

// An empty property list: its length, zero.
constexpr std::string_view kNoProperties("\0", 1);

}  // namespace

Result<EncodedPublish> EncodedPublish::Make(std::string_view topic, std::string_view payload,
                                            QoS qos, bool retain) {
  return make(topic, payload, qos, retain, kNoProperties);
}

Result<EncodedPublish> EncodedPublish::Make(std::string_view topic, std::string_view payload,
                                            QoS qos, bool retain, const Properties& properties) {
  std::string list;
  Writer writer(list);
  WriteProperties(writer, properties, {PacketType::kPublish});
  // The error has to be taken before `list` is used. A Will Delay Interval fails here, for
  // example, since it belongs to will properties and not to a PUBLISH.
  if (auto error = writer.TakeError()) return fail(std::move(error));
  return make(topic, payload, qos, retain, list);
}

Result<EncodedPublish> EncodedPublish::make(std::string_view topic, std::string_view payload,
                                            QoS qos, bool retain, std::string_view list) {
  if (auto error = ValidateTopicName(topic)) return fail(std::move(error));
  if (qos > QoS::kExactlyOnce) return Fail(Error("invalid QoS " + std::to_string(int(qos))));

  const bool hasId = qos != QoS::kAtMostOnce;
  // Topic "a/b" at QoS 1 with no properties and 5 payload bytes gives 2 + 3 + 2 + 1 + 5 = 13. The
  // sum stays a size_t until the limit is checked, so the narrowing below loses nothing.
  const std::size_t body = 2 + topic.size() + (hasId ? 2 : 0) + list.size() + payload.size();
  if (body > kMaxVarInt) {
    return Fail(Error("message too large for MQTT: " + std::to_string(body) + " bytes"));
  }
  const auto remaining = static_cast<std::uint32_t>(body);

  EncodedPublish message;
  std::string& out = message.bytes_;
  out.reserve(1 + VarIntSize(remaining) + body);
  out.push_back(
      static_cast<char>(int(PacketType::kPublish) << 4 | int(qos) << 1 | (retain ? 1 : 0)));
  AppendVarInt(out, remaining);
  out.push_back(static_cast<char>(topic.size() >> 8));
  out.push_back(static_cast<char>(topic.size() & 0xFF));
  // An offset, unlike a view, stays right when the string is moved or copied.
  message.topicAt_ = static_cast<std::uint32_t>(out.size());
  message.topicSize_ = static_cast<std::uint16_t>(topic.size());
  out.append(topic);
  if (hasId) out.append(2, '\0');
  out.append(list);
  out.append(payload);
  message.made_ = static_cast<std::uint8_t>(out[0] & 0x07);
  return message;
}

void EncodedPublish::FitTo(QoS maximum, bool retainAvailable) {
  if (Empty()) return;
  const QoS qos = std::min(MadeQos(), maximum);
  const bool retain = MadeRetain() && retainAvailable;
  // True when exactly one of the two QoS values is 0. Between QoS 1 and 2 the layout is the same
  // and patching the first byte is enough.
  if ((qos == QoS::kAtMostOnce) != (Qos() == QoS::kAtMostOnce)) {
    // The packet identifier field comes or goes: the rest is copied around it.
    const std::size_t rest = idAt() + (Qos() == QoS::kAtMostOnce ? 0 : 2);
    const std::string_view bytes(bytes_);
    // The tail already holds properties and payload back to back, so it goes in as the list with
    // an empty payload. The result starts with identifier 0 and DUP clear.
    auto remade = make(Topic(), {}, qos, retain, bytes.substr(rest));
    if (!remade) return;  // cannot happen: the packet only shrinks, or grows by 2 bytes
    remade->refusals_ = refusals_;
    remade->suspect_ = suspect_;
    // make recorded the fitted flags. Without the original ones a later fit to a more capable
    // broker could not raise the QoS again.
    remade->made_ = made_;
    remade->perConnection_ = perConnection_;
    *this = std::move(*remade);
    return;
  }
  // Clears QoS and retain but keeps the type and DUP: 0x35 (QoS 2, retained) fitted to QoS 1
  // without retain becomes 0x32.
  bytes_[0] = static_cast<char>((firstByte() & ~0x07) | int(qos) << 1 | (retain ? 1 : 0));
}

std::uint16_t EncodedPublish::PacketId() const {
  // Also covers an empty message, whose first byte reads as the string's terminating zero and so
  // as QoS 0.
  if (Qos() == QoS::kAtMostOnce) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes_[idAt()]) << 8 |
                                    static_cast<std::uint8_t>(bytes_[idAt() + 1]));
}

void EncodedPublish::SetPacketId(std::uint16_t id) {
  if (Qos() == QoS::kAtMostOnce) return;
  bytes_[idAt()] = static_cast<char>(id >> 8);
  bytes_[idAt() + 1] = static_cast<char>(id & 0xFF);
}

bool EncodedPublish::SameMessage(const EncodedPublish& other) const {
  if (Empty() || other.Empty()) return Empty() && other.Empty();
  if (made_ != other.made_) return false;
  // Everything after the fixed header but the identifier: topic, properties, payload.
  const std::string_view mine(bytes_), theirs(other.bytes_);
  // Each side skips its own identifier, because one may have been fitted to QoS 0 and have no such
  // field while the other has two bytes there.
  const std::size_t idSize = Qos() == QoS::kAtMostOnce ? 0 : 2;
  const std::size_t otherIdSize = other.Qos() == QoS::kAtMostOnce ? 0 : 2;
  return Topic() == other.Topic() &&
         mine.substr(idAt() + idSize) == theirs.substr(other.idAt() + otherIdSize);
}

void EncodedPublish::SetDup(bool dup) {
  if (Empty()) return;
  bytes_[0] = static_cast<char>(dup ? firstByte() | 0x08 : firstByte() & ~0x08);
}

}  // namespace wattlark::mqtt::client
