#pragma once

#include "mqtt/client/packet/types.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// Why bytes from the peer are not an acceptable packet, and the reason code a
// DISCONNECT sent before closing the connection carries: kMalformedPacket when
// the bytes cannot be parsed as the standard lays them out, kProtocolError when
// they parse but break a rule of the protocol, kPacketTooLarge when a packet
// exceeds our limit, or a more specific code the standard names for the case
// (kTopicAliasInvalid, kUnsupportedProtocolVersion).
struct PacketError {
  ReasonCode reason;
  Error error;
};

}  // namespace wattlark::mqtt::client
