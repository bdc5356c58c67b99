/*
 * Checks the MQTT variable byte integer, which holds 7 bits a byte, lowest first, with the top bit
 * set while more follow. Values are encoded, measured and read back, and broken input must be told
 * apart from input that is merely short.
 */
#include "mqtt/client/packet/varint.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace wattlark::mqtt::client {
namespace {

using testing::Hex;

using Status = VarIntRead::Status;

TEST(VarInt, EncodesAndDecodesAtEveryWidth) {
  struct Case {
    std::uint32_t value;
    std::string_view hex;
  };
  // The values sit on both sides of each width change: 127 fits in 7 bits, while 128 becomes 80
  // 01, that is 0 + 1 * 128.
  const Case cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 01"},
      {16'383, "FF 7F"},
      {16'384, "80 80 01"},
      {2'097'151, "FF FF 7F"},
      {2'097'152, "80 80 80 01"},
      {kMaxVarInt, "FF FF FF 7F"},
  };
  for (const auto& c : cases) {
    std::string encoded;
    AppendVarInt(encoded, c.value);
    EXPECT_EQ(encoded, Hex(c.hex)) << c.value;
    EXPECT_EQ(VarIntSize(c.value), encoded.size()) << c.value;
    const auto read = ReadVarInt(encoded + Hex("AA"));  // bytes after it are not read
    EXPECT_EQ(read.status, Status::kOk) << c.value;
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.size, encoded.size());
  }
}

TEST(VarInt, TellsIncompleteFromMalformed) {
  struct Case {
    std::string_view hex;
    Status status;
  };
  // Incomplete means more bytes could still make it valid; malformed means none can.
  const Case cases[] = {
      {"", Status::kIncomplete},
      {"80", Status::kIncomplete},
      {"FF FF FF", Status::kIncomplete},
      {"80 80 80 80", Status::kMalformed},     // a fifth byte would be needed
      {"FF FF FF FF 01", Status::kMalformed},  // five bytes
      {"80 00", Status::kMalformed},           // 0 in two bytes
      {"FF 80 00", Status::kMalformed},        // 127 in three bytes
      {"80 80 80 00", Status::kMalformed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadVarInt(Hex(c.hex)).status, c.status) << c.hex;
}

}  // namespace
}  // namespace wattlark::mqtt::client
