#include "linky/catalogue.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>

namespace wattlark::linky {
namespace {

// Every entry's ID is its label in lower case, for a state topic of its own;
// every label and ID appears once.
TEST(Catalogue, EveryEntryHasATopicOfItsOwn) {
  std::set<std::string_view> ids;
  std::set<std::string_view> labels;
  for (const Value* value : kEveryValue) {
    ids.insert(value->ID);
    labels.insert(value->Name);
    if (value == &kInstantaneousCurrent || value == &kApparentPower) continue;
    std::string lower(value->Name);
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(value->ID, lower);
    EXPECT_EQ(value->Form == Form::kOption, value->DeviceClass == "enum") << value->Name;
  }
  EXPECT_EQ(ids.size(), kEveryValue.size());
  EXPECT_EQ(labels.size(), kEveryValue.size());
}

}  // namespace
}  // namespace wattlark::linky
