#pragma once

#include <expected>
#include <string_view>

#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/packet/packet_error.hpp"
#include "mqtt/client/packet/packets.hpp"

namespace wattlark::mqtt::client {

// Decodes one packet cut by FrameSplitter. Everything is checked: the fixed
// header flags, every length against the bytes present, UTF-8 strings, each
// property's identifier, place, repetition and value, and that no byte is
// left over. The short forms of the acknowledgements, DISCONNECT and AUTH
// (reason code and properties left out) are accepted.
std::expected<Packet, PacketError> Decode(const Frame& frame);

// ParseFrame, then Decode: for bytes that hold exactly one packet.
std::expected<Packet, PacketError> DecodePacket(std::string_view bytes);

}  // namespace wattlark::mqtt::client
