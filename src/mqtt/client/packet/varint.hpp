#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wattlark::mqtt::client {

// Variable byte integers: seven bits a byte, least significant group first,
// the high bit saying another byte follows; one to four bytes.
inline constexpr std::uint32_t kMaxVarInt = 268'435'455;

// How many bytes `value` (at most kMaxVarInt) takes: 1 to 4.
constexpr std::size_t VarIntSize(std::uint32_t value) {
  return value < 0x80 ? 1 : value < 0x4000 ? 2 : value < 0x20'0000 ? 3 : 4;
}

// Appends the encoding of `value`, which must be at most kMaxVarInt.
void AppendVarInt(std::string& out, std::uint32_t value);

struct VarIntRead {
  enum class Status {
    kOk,
    kIncomplete,  // the bytes end inside the integer: wait for more
    kMalformed,   // a fifth byte would be needed, or the encoding is longer than necessary
  };
  Status status;
  std::uint32_t value = 0;
  std::size_t size = 0;  // bytes consumed, when kOk
};

// Reads the integer at the start of `bytes`.
VarIntRead ReadVarInt(std::string_view bytes);

}  // namespace wattlark::mqtt::client
