#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mqtt/client/packet/properties.hpp"
#include "mqtt/client/packet/types.hpp"

namespace wattlark::mqtt::client {

// The packets of MQTT 5 as plain values. Bytes (payloads, binary data) are
// held in std::string like text; views of bytes are std::string_view.

struct Will {
  QoS qos = QoS::kAtMostOnce;
  bool retain = false;
  Properties properties{};
  std::string topic{};
  std::string payload{};
  bool operator==(const Will&) const = default;
};

// Always protocol level 5 ("MQTT" version 5).
struct Connect {
  static constexpr PacketType kPacketType = PacketType::kConnect;
  bool cleanStart = false;
  std::uint16_t keepAlive = 0;  // seconds; 0 turns keep-alive off
  Properties properties{};
  std::string clientId{};  // empty: the server assigns one
  std::optional<Will> will{};
  std::optional<std::string> userName{};
  std::optional<std::string> password{};  // binary data; never logged
  bool operator==(const Connect&) const = default;
};

struct Connack {
  static constexpr PacketType kPacketType = PacketType::kConnack;
  bool sessionPresent = false;
  ReasonCode reason = ReasonCode::kSuccess;
  Properties properties{};
  bool operator==(const Connack&) const = default;
};

struct Publish {
  static constexpr PacketType kPacketType = PacketType::kPublish;
  bool dup = false;
  QoS qos = QoS::kAtMostOnce;
  bool retain = false;
  std::string topic{};
  std::uint16_t packetId = 0;  // only with QoS 1 and 2, never 0 then
  Properties properties{};
  std::string payload{};
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share one layout.
template <PacketType kType>
struct PublishResponse {
  static constexpr PacketType kPacketType = kType;
  std::uint16_t packetId = 0;
  ReasonCode reason = ReasonCode::kSuccess;
  Properties properties{};
  bool operator==(const PublishResponse&) const = default;
};
using Puback = PublishResponse<PacketType::kPuback>;
using Pubrec = PublishResponse<PacketType::kPubrec>;
using Pubrel = PublishResponse<PacketType::kPubrel>;
using Pubcomp = PublishResponse<PacketType::kPubcomp>;

// SUBACK and UNSUBACK: only decoded (we never subscribe); one reason code per
// topic filter of the request.
template <PacketType kType>
struct SubscribeResponse {
  static constexpr PacketType kPacketType = kType;
  std::uint16_t packetId = 0;
  Properties properties{};
  std::vector<ReasonCode> reasons{};
  bool operator==(const SubscribeResponse&) const = default;
};
using Suback = SubscribeResponse<PacketType::kSuback>;
using Unsuback = SubscribeResponse<PacketType::kUnsuback>;

struct Pingreq {
  static constexpr PacketType kPacketType = PacketType::kPingreq;
  bool operator==(const Pingreq&) const = default;
};

struct Pingresp {
  static constexpr PacketType kPacketType = PacketType::kPingresp;
  bool operator==(const Pingresp&) const = default;
};

struct Disconnect {
  static constexpr PacketType kPacketType = PacketType::kDisconnect;
  ReasonCode reason = ReasonCode::kSuccess;
  Properties properties{};
  bool operator==(const Disconnect&) const = default;
};

struct Auth {
  static constexpr PacketType kPacketType = PacketType::kAuth;
  ReasonCode reason = ReasonCode::kSuccess;
  Properties properties{};
  bool operator==(const Auth&) const = default;
};

// Any packet the decoder returns; each type names its PacketType as kPacketType. SUBSCRIBE and
// UNSUBSCRIBE are absent: no server sends them, and we never do.
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Suback,
                            Unsuback, Pingreq, Pingresp, Disconnect, Auth>;

PacketType TypeOf(const Packet& packet);

}  // namespace wattlark::mqtt::client
