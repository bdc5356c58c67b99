/*
 * Maps packet types to names for error texts, and a decoded or built packet to its type.
 */
#include "mqtt/client/packet/types.hpp"

#include <array>

#include "mqtt/client/packet/packets.hpp"

namespace wattlark::mqtt::client {

std::string_view PacketTypeName(PacketType type) {
  static constexpr std::array<std::string_view, 16> kNames{
      "reserved", "CONNECT",  "CONNACK",    "PUBLISH", "PUBACK",      "PUBREC",
      "PUBREL",   "PUBCOMP",  "SUBSCRIBE",  "SUBACK",  "UNSUBSCRIBE", "UNSUBACK",
      "PINGREQ",  "PINGRESP", "DISCONNECT", "AUTH"};
  // The mask keeps the index within the 16 entries whatever value was cast to the enum: 0x13 gives
  // entry 3, "PUBLISH".
  return kNames[static_cast<std::uint8_t>(type) & 0x0F];
}

PacketType TypeOf(const Packet& packet) {
  // Resolved by the alternative the variant holds, so each one must define kPacketType.
  return std::visit([]<class T>(const T&) { return T::kPacketType; }, packet);
}

}  // namespace wattlark::mqtt::client
