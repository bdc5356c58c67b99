#include "platform/lower_initial.hpp"

#include <gtest/gtest.h>

namespace wattlark::platform {
namespace {

TEST(LowerInitialUnlessAcronym, LowersOnlyACapitalisedWord) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"Connection refused", "connection refused"},
      {"SSL routines failed", "SSL routines failed"},  // an acronym stays
      {"already lower", "already lower"},
      {"X", "x"},
      {"", ""},
      {"1st try", "1st try"},
  };
  for (Case c : cases) {
    LowerInitialUnlessAcronym(c.in);
    EXPECT_EQ(c.in, c.want);
  }
}

}  // namespace
}  // namespace wattlark::platform
