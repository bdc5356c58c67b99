#pragma once

#include <cstdint>
#include <string>

#include "mqtt/client/packet/packets.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// Encodes a packet, fixed header included. Fails for what cannot be sent: a
// string over 65535 bytes, text that is not valid UTF-8 or holds U+0000, a
// property not allowed in the packet or with a forbidden value, a PUBLISH
// topic that ValidateTopicName refuses or a packet identifier that does not
// fit its QoS, a packet over the largest remaining length. No error text
// holds a field's value, so a password never shows. Acknowledgements,
// DISCONNECT and AUTH take their shortest form when their properties are
// empty.
Result<std::string> Encode(const Connect& packet);
Result<std::string> Encode(const Connack& packet);
Result<std::string> Encode(const Publish& packet);
Result<std::string> Encode(const Puback& packet);
Result<std::string> Encode(const Pubrec& packet);
Result<std::string> Encode(const Pubrel& packet);
Result<std::string> Encode(const Pubcomp& packet);
Result<std::string> Encode(const Disconnect& packet);
Result<std::string> Encode(const Auth& packet);
std::string Encode(const Pingreq& packet);
std::string Encode(const Pingresp& packet);

// The packets the session makes on its own, without properties, which
// cannot fail. `type` is one of PUBACK, PUBREC, PUBREL, PUBCOMP.
std::string EncodePublishResponse(PacketType type, std::uint16_t packetId, ReasonCode reason);
std::string EncodeDisconnect(ReasonCode reason);

}  // namespace wattlark::mqtt::client
