#include "linky/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wattlark::linky {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Every entry's ID is its label in lower case, for a state topic of its own,
// but for the sensors that both modes feed (the service's own three, the
// Tempo colours). Two entries share an ID only across the two modes, and then
// show the same to Home Assistant, so that a dashboard works in either mode.
TEST(Catalogue, EveryEntryHasATopicOfItsOwnOrSharesOneAcrossTheModes) {
  std::map<std::string_view, std::vector<const Value*>> byId;
  for (const Value* value : kEveryValue) {
    EXPECT_EQ(!value->Options.empty(), value->DeviceClass == "enum") << value->Name;
    byId[value->ID].push_back(value);
  }
  std::map<std::string_view, std::string> shared;
  for (const auto& [id, values] : byId) {
    if (values.size() == 1) {
      if (id != lowerCase(values[0]->Name)) shared[id] = values[0]->Name;
      continue;
    }
    ASSERT_EQ(values.size(), 2U) << id;
    const Value& historic = *values[0];
    const Value& standard = *values[1];
    shared[id] = std::string(historic.Name) + " " + std::string(standard.Name);
    EXPECT_EQ(historic.Units, standard.Units) << id;
    EXPECT_EQ(historic.DeviceClass, standard.DeviceClass) << id;
    EXPECT_EQ(historic.StateClass, standard.StateClass) << id;
    EXPECT_EQ(historic.Icon, standard.Icon) << id;
    EXPECT_TRUE(std::ranges::equal(historic.Options, standard.Options)) << id;
  }
  EXPECT_EQ(shared, (std::map<std::string_view, std::string>{{"ap", "PAPP SINSTS"},
                                                             {"aujourdhui", "STGE"},
                                                             {"base", "BASE EAST"},
                                                             {"demain", "DEMAIN STGE"},
                                                             {"intensity", "IINST IRMS1"}}));
}

}  // namespace
}  // namespace wattlark::linky
