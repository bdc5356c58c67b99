#include "platform/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace wattlark::platform {
namespace {

TEST(AsciiLower, LowersAsciiCapitalsAndNoOtherByte) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"MQTT+SSL", "mqtt+ssl"},
      {"Example.COM:8080", "example.com:8080"},
      {"@[`{", "@[`{"},                            // the neighbours of A-Z and a-z
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // "ÉTÉ": only the ASCII T
      {"\xC9", "\xC9"},                            // Latin-1 "É" stays a byte as it is
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace wattlark::platform
