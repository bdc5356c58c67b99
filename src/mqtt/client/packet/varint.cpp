#include "mqtt/client/packet/varint.hpp"

namespace wattlark::mqtt::client {

void AppendVarInt(std::string& out, std::uint32_t value) {
  do {
    auto byte = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
}

VarIntRead ReadVarInt(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == bytes.size()) return {VarIntRead::Status::kIncomplete};
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A last byte of zero after others means the value fits in fewer bytes:
      // the standard asks for the shortest form, so anything else is malformed.
      if (byte == 0 && i > 0) return {VarIntRead::Status::kMalformed};
      return {VarIntRead::Status::kOk, value, i + 1};
    }
  }
  return {VarIntRead::Status::kMalformed};
}

}  // namespace wattlark::mqtt::client
