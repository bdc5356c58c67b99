#pragma once

// Reading and writing property lists. Internal to the codec.

#include "mqtt/client/packet/properties.hpp"
#include "mqtt/client/packet/types.hpp"
#include "mqtt/client/packet/wire.hpp"

namespace wattlark::mqtt::client {

// Where a property list stands: in a packet of a type, or among the will
// properties of a CONNECT. Each property is allowed in some places only.
struct PropertyPlace {
  PacketType packet;
  bool will = false;
};

// Reads a property list (its length, then the properties) into `out`. An
// unknown identifier or one not allowed in `place` makes the packet
// malformed; a repeated property other than User Property (and Subscription
// Identifier in PUBLISH) or a value the standard forbids is a protocol error.
void ReadProperties(Reader& reader, PropertyPlace place, Properties& out);

// Writes the list with its length. The same rules hold for what we send.
void WriteProperties(Writer& writer, const Properties& properties, PropertyPlace place);

}  // namespace wattlark::mqtt::client
