#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt/client/packet/properties.hpp"
#include "mqtt/client/packet/types.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// An outgoing PUBLISH packet, encoded once when the message is queued and
// sent as it is on whichever connection comes: the session only writes the
// packet identifier of the connection into its place. The publish queue holds
// these; each costs one allocation, its bytes.
class EncodedPublish {
 public:
  // Encodes a message with a packet identifier of 0 (set by the session for
  // QoS 1 and 2). Fails for a topic that ValidateTopicName refuses, for
  // properties that cannot go in a PUBLISH, and for a packet too large for MQTT.
  static Result<EncodedPublish> Make(std::string_view topic, std::string_view payload, QoS qos,
                                     bool retain);
  static Result<EncodedPublish> Make(std::string_view topic, std::string_view payload, QoS qos,
                                     bool retain, const Properties& properties);

  // Empty, not a packet; what a moved-from message also is.
  EncodedPublish() = default;

  // The whole packet, fixed header included.
  std::string_view Bytes() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }

  std::string_view Topic() const { return std::string_view(bytes_).substr(topicAt_, topicSize_); }
  QoS Qos() const { return static_cast<QoS>((firstByte() >> 1) & 0x03); }
  bool Retain() const { return (firstByte() & 0x01) != 0; }
  bool Dup() const { return (firstByte() & 0x08) != 0; }
  std::uint16_t PacketId() const;

  // For QoS 1 and 2 only: there is no identifier field at QoS 0.
  void SetPacketId(std::uint16_t id);
  void SetDup(bool dup);

  // Lowers the QoS and the retain flag to what a broker takes: the QoS it
  // was made with, at most `maximum`, and its retain flag unless the broker
  // has no retained messages. Fitting again to other limits starts from what
  // it was made with, so FitTo(QoS::kExactlyOnce, true) gives it back as
  // made. A QoS 0 packet has no packet identifier field: a fit across that
  // line encodes it again, which only a broker capped at QoS 0 costs.
  void FitTo(QoS maximum, bool retainAvailable);
  QoS MadeQos() const { return static_cast<QoS>(made_ >> 1 & 0x03); }
  bool MadeRetain() const { return (made_ & 0x01) != 0; }

  // The same message as `other`: the same flags as made, topic, properties
  // and payload, whatever packet identifier and DUP flag either carries and
  // whatever broker either was fitted to.
  bool SameMessage(const EncodedPublish& other) const;

  // The message was the oldest one the broker had not acknowledged when a
  // connection ended: the broker may be refusing it, so it goes out alone
  // on the next one, where nothing else can be blamed for what happens.
  bool Suspect() const { return suspect_; }
  void SetSuspect(bool suspect) { suspect_ = suspect; }
  // How many connections the broker ended (DISCONNECT, or closing the
  // stream) while this message was its oldest unacknowledged one.
  std::uint8_t Refusals() const { return refusals_; }
  void CountRefusal() {
    if (refusals_ < UINT8_MAX) ++refusals_;
  }
  void ClearRefusals() { refusals_ = 0; }

  // One of the messages every connection sends of itself (a discovery
  // document, an availability): one the broker refused is not sent again on
  // the next connection.
  bool PerConnection() const { return perConnection_; }
  void SetPerConnection() { perConnection_ = true; }

 private:
  // `list` is the encoded property list, its length included.
  static Result<EncodedPublish> make(std::string_view topic, std::string_view payload, QoS qos,
                                     bool retain, std::string_view list);
  std::uint8_t firstByte() const { return static_cast<std::uint8_t>(bytes_[0]); }
  std::size_t idAt() const { return topicAt_ + topicSize_; }

  std::string bytes_;
  std::uint32_t topicAt_ = 0;
  std::uint16_t topicSize_ = 0;
  // In what would be padding: a queued message costs no more for them.
  std::uint8_t refusals_ = 0;
  bool suspect_ = false;
  std::uint8_t made_ = 0;  // the QoS and retain bits it was made with
  bool perConnection_ = false;
};

}  // namespace wattlark::mqtt::client
