#include "mqtt/client/client_identifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace wattlark::mqtt::client {
namespace {

// Whatever the device id holds, the identifier is one every MQTT 5 broker
// must accept (1 to 23 characters of 0-9a-zA-Z), the same at every start,
// and another for another device id.
TEST(ClientIdentifier, EveryDeviceIdGivesAStablePortableIdentifierOfItsOwn) {
  const std::string deviceIds[] = {
      "kitchen",
      "Kitchen",
      "",
      "compteur-\xC3\xA9t\xC3\xA9",
      "a+b/#",
      std::string("nul\0byte", 8),
      "\xFF\xFE not UTF-8",
      std::string(100'000, 'x'),
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  };
  std::set<std::string> seen;
  for (const auto& deviceId : deviceIds) {
    const std::string id = ClientIdentifierFor(deviceId);
    EXPECT_THAT(id, ::testing::MatchesRegex("wattlark[0-9a-f]{15}")) << deviceId.substr(0, 20);
    EXPECT_EQ(ClientIdentifierFor(deviceId), id);
    EXPECT_TRUE(seen.insert(id).second) << "shared by two device ids: " << id;
  }
  // Pinned: a broker's access rules may name it (mosquitto's "%c"
  // patterns), so no new version may change it.
  EXPECT_EQ(ClientIdentifierFor("kitchen"), "wattlark3171d89ad00530f");
}

}  // namespace
}  // namespace wattlark::mqtt::client
