#include "platform/quote.hpp"

#include <gtest/gtest.h>

namespace wattlark::platform {
namespace {

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x02\x03\x00\x7f", 4), R"("\x02\x03\x00\x7f")"},
      {"Intensit\xC3\xA9", "\"Intensit\xC3\xA9\""},  // printable UTF-8 stays raw
      {"\xFF\xC3", R"("\xff\xc3")"},                 // invalid bytes one by one
      {"\xC2\x85", R"("\u0085")"},                   // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // a tag character: not printable
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, NeedsQuotingFollowsTheLogRule) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"abc", false},
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"a\\b", false},
      {"a\tb", true},
      {"\x7f", true},
      {"/dev/ttyUSB0", false},
      {"map[]", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {"\xC2\xA0", true},
      {"\xFF", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NeedsQuoting(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wattlark::platform
