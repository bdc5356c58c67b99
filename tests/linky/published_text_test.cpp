#include "linky/published_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "linky/catalogue.hpp"

namespace wattlark::linky {
namespace {

TEST(PublishedText, IsWhatTheCatalogueEntryReadsOutOfTheValueAsSent) {
  struct Case {
    const Value* value;
    std::string sent;
    std::string published;
  };
  const Case cases[] = {
      // Most values go as they came, leading zeros and all.
      {&kTotalDrawn, "000123456", "000123456"},
      {&kIndexInForce, "01", "01"},
      {&kTomorrowColour, "----", "----"},
      // Names lose the padding on either side, not the spaces within.
      {&kContractName, "     TEMPO      ", "TEMPO"},
      {&kContractName, "H PLEINE/CREUSE ", "H PLEINE/CREUSE"},
      {&kPeriodName, " HEURE  CREUSE  ", "HEURE  CREUSE"},
      {&kPeriodName, "BASE", "BASE"},
      {&kPeriodName, "                ", ""},
      // Today's colour in bits 24-25, tomorrow's in 26-27; the bits around
      // them say other things.
      {&kTempoColourToday, "00000000", "----"},
      {&kTempoColourTomorrow, "00000000", "----"},
      {&kTempoColourToday, "093A0001", "BLEU"},
      {&kTempoColourTomorrow, "093A0001", "BLAN"},
      {&kTempoColourToday, "0E000000", "BLAN"},
      {&kTempoColourTomorrow, "0E000000", "ROUG"},
      {&kTempoColourToday, "F3FFFFFF", "ROUG"},
      {&kTempoColourTomorrow, "F3FFFFFF", "----"},
      {&kTempoColourTomorrow, "04ffffff", "BLEU"},
      {&kTempoColourToday, "0XFFFFFF", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PublishedText(*c.value, c.sent), c.published) << c.value->ID << " " << c.sent;
  }
}

}  // namespace
}  // namespace wattlark::linky
