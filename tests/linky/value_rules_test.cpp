/*
 * Feeds scripted sequences of label values to ValueRules and checks the judgement, the reason text
 * and the warn flag that come back for each. Two of the tests are tables of cases that run()
 * plays, each against a ValueRules of its own, so the last published index, a running hold and the
 * warning minute build up within a case and never reach the next. Time is passed in with each call
 * as an offset from kStart, so a minute or an hour goes by without waiting. The last test calls
 * Judge and WarnNow directly to check how often a label may warn.
 */
#include "linky/value_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "linky/catalogue.hpp"

namespace wattlark::linky {
namespace {

using namespace std::chrono_literals;
using Clock = ValueRules::Clock;
using Judgement = ValueRules::Judgement;

// Every time in these tests is this instant plus an offset, so the results do not depend on when
// they run.
const Clock::time_point kStart{1000s};

// One value offered to the rules `at` after the start, and what they say.
struct Offer {
  // Not owned, and run() dereferences it without a check, so it must point at a Value that
  // outlives the case.
  const Value* value;
  std::string text;
  // Counted from kStart, not from the offer before: 1300ms then 2600ms are 1.3 s apart.
  Clock::duration at;
  Judgement judgement;
  // Compared whole for every offer, so leaving it out for a right value also asserts that the
  // reason is empty.
  std::string reason = {};  // expected when held or taken
  // False does not mean right: a value can be held without a warning when its label has already
  // warned within the last minute.
  bool warn = false;
};

// The offers share one ValueRules and are judged in the order listed, so moving or removing one
// can change what is expected of those after it.
struct Case {
  std::string name;
  std::vector<Offer> offers;
};

// The checks are EXPECTs, so the remaining offers are still judged after a mismatch. One wrong
// verdict can bring on others further down, as later values are compared with what was accepted
// before: look at the first failing offer first.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  ValueRules rules;
  for (std::size_t i = 0; i < c.offers.size(); ++i) {
    const Offer& offer = c.offers[i];
    SCOPED_TRACE("offer " + std::to_string(i + 1) + ": " + std::string(offer.value->Name) + " " +
                 offer.text);
    // Called exactly once per offer, since Judge remembers what it accepted and when; a second
    // call would count as another frame.
    const ValueRules::Verdict verdict = rules.Judge(*offer.value, offer.text, kStart + offer.at);
    EXPECT_EQ(verdict.judgement, offer.judgement);
    EXPECT_EQ(verdict.reason, offer.reason);
    EXPECT_EQ(verdict.warn, offer.warn);
  }
}

// Form is judged on the value alone, without an earlier one to compare with. The numbers with a
// wrong character keep the right length ("-0450" has five characters), so only the character can
// be what is refused. An empty value has no wrong character and fails on its length, as "0 digits,
// not 3".
TEST(ValueRules, AValueMustHaveItsLabelsForm) {
  // Every held offer in this table expects a warning, yet a label warns at most once a minute. Two
  // bad values of one label therefore stand a minute apart, as the status register's do at 1, 2
  // and 3 min; closer together, the second would come back with warn false.
  const Case cases[] = {
      {"digits of the documented length",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kInstantaneousCurrent, "002", 0s, Judgement::kRight},
        {&kApparentPower, "00450", 0s, Judgement::kRight},
        {&kEjpNotice, "30", 0s, Judgement::kRight}}},
      {"a letter O for a zero",
       {{&kBase, "0234574O2", 0s, Judgement::kHeld, "not digits only", true}}},
      {"a sign, a space, a point",
       {{&kApparentPower, "-0450", 0s, Judgement::kHeld, "not digits only", true},
        {&kInstantaneousCurrent, " 02", 0s, Judgement::kHeld, "not digits only", true},
        {&kMaximumPower, "06.52", 0s, Judgement::kHeld, "not digits only", true}}},
      {"too short and too long",
       {{&kBase, "02345741", 0s, Judgement::kHeld, "8 digits, not 9", true},
        {&kApparentPower, "000450", 0s, Judgement::kHeld, "6 digits, not 5", true},
        {&kInstantaneousCurrent, "", 0s, Judgement::kHeld, "0 digits, not 3", true}}},
      {"documented options only, byte for byte",
       {{&kTariffPeriod, "HCJB", 0s, Judgement::kRight},
        {&kTariffPeriod, "TH..", 0s, Judgement::kRight},
        {&kTomorrowColour, "----", 0s, Judgement::kRight},
        {&kTomorrowColour, "ROUG", 0s, Judgement::kRight},
        {&kTariffPeriod, "HCJX", 0s, Judgement::kHeld, "not one of its documented values", true},
        {&kTomorrowColour, "bleu", 0s, Judgement::kHeld, "not one of its documented values",
         true}}},
      {"names: printable text with spaces, at most their length",
       {{&kContractName, "     TEMPO      ", 0s, Judgement::kRight},
        {&kPeriodName, "HC", 0s, Judgement::kRight},
        {&kContractName, "     TEMPO       ", 0s, Judgement::kHeld, "17 characters, more than 16",
         true},
        {&kPeriodName, "HEURE\tCREUSE", 0s, Judgement::kHeld, "not printable text", true},
        {&kPeriodName, "HEURE CR\xC9USE", 1min, Judgement::kHeld, "not printable text", true}}},
      {"a status register: hexadecimal digits of its length",
       {{&kTempoColourToday, "093A0001", 0s, Judgement::kRight},
        {&kTempoColourTomorrow, "093a0001", 0s, Judgement::kRight},
        {&kTempoColourToday, "093G0001", 1min, Judgement::kHeld, "not hexadecimal digits only",
         true},
        {&kTempoColourToday, "93A0001", 2min, Judgement::kHeld, "7 digits, not 8", true},
        {&kTempoColourToday, "-93A0001", 3min, Judgement::kHeld, "not hexadecimal digits only",
         true}}},
  };
  for (const Case& c : cases)
    run(c);
}

// An index may rise by what 100 kW gives in the time since it was last confirmed, plus 1,000 Wh,
// the limit included. From 11000 at 0 s, 12001 is over 12000 and held; it does not become the new
// base, so 13000 at 36 s is compared with 11000 and just fits. In the unchanged hour, the last
// second allows about 1,027 Wh, so a rise of 2,000 is held, though the whole hour would have
// allowed it.
TEST(ValueRules, AnIndexNeverGoesBackNorLeapsByMistake) {
  // A hold runs from the first refused value and ends at exactly 60 s: begun at 10 s, it still
  // holds at 69 s and is taken at 70 s. A right value ends it, so the drop at 75 s is taken at 135
  // s, not at 70 s. The index is kept per sensor but the warning minute per label: kTotalDrawn
  // warns at 1300ms and kBase again at 3900ms, although both are compared with the same index.
  const Case cases[] = {
      {"rising: taken",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kBase, "023457410", 1300ms, Judgement::kRight},
        {&kBase, "023457420", 2600ms, Judgement::kRight}}},
      // What the checksum let through: a first digit gone.
      {"a drop between two right values",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kBase, "003457410", 1300ms, Judgement::kHeld,
         "lower than the index last published, 023457410", true},
        {&kBase, "023457420", 2600ms, Judgement::kRight}}},
      // Both labels publish the sensor "base": a meter switched from one mode
      // to the other goes on from the index it had.
      {"the other mode's label of the same sensor",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kTotalDrawn, "003457410", 1300ms, Judgement::kHeld,
         "lower than the index last published, 023457410", true},
        {&kTotalDrawn, "023457430", 2600ms, Judgement::kRight},
        {&kBase, "023457420", 3900ms, Judgement::kHeld,
         "lower than the index last published, 023457430", true}}},
      {"one Wh lower",
       {{&kHeuresCreusesPeak, "000001000", 0s, Judgement::kRight},
        {&kHeuresCreusesPeak, "000000999", 1s, Judgement::kHeld,
         "lower than the index last published, 000001000", true}}},
      {"a leap the meter cannot count in the time",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kBase, "093457410", 1300ms, Judgement::kHeld,
         "more than the meter can count since the index last published, 023457410", true},
        {&kBase, "023457411", 2600ms, Judgement::kRight}}},
      // 100 kW for 36 s is 1,000 Wh, and the margin 1,000 Wh.
      {"what 100 kW and the margin count",
       {{&kTempoRedPeak, "000010000", 0s, Judgement::kRight},
        {&kTempoRedPeak, "000011000", 0s, Judgement::kRight},
        {&kTempoRedPeak, "000012001", 0s, Judgement::kHeld,
         "more than the meter can count since the index last published, 000011000", true},
        {&kTempoRedPeak, "000013000", 36s, Judgement::kRight},
        {&kTempoRedPeak, "000015001", 72s, Judgement::kHeld,
         "more than the meter can count since the index last published, 000013000", true}}},
      // The time counts from the last frame that confirmed the index, unchanged or not.
      {"an index unchanged for an hour",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kBase, "023457410", 3600s, Judgement::kRight},
        {&kBase, "023459410", 3601s, Judgement::kHeld,
         "more than the meter can count since the index last published, 023457410", true}}},
      // A meter replaced: every frame has the new, lower index for a minute.
      {"lower in every frame for a minute: taken",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kBase, "000000100", 10s, Judgement::kHeld,
         "lower than the index last published, 023457410", true},
        {&kBase, "000000101", 40s, Judgement::kHeld,
         "lower than the index last published, 023457410", false},
        {&kBase, "000000102", 69s, Judgement::kHeld,
         "lower than the index last published, 023457410", false},
        {&kBase, "000000103", 70s, Judgement::kTaken,
         "lower than the index last published, 023457410, in every frame for a minute"},
        {&kBase, "000000104", 71s, Judgement::kRight},
        {&kBase, "000000103", 72s, Judgement::kHeld,
         "lower than the index last published, 000000104", true}}},
      {"a leap that lasts a minute: taken",
       {{&kEjpNormal, "000010000", 0s, Judgement::kRight},
        {&kEjpNormal, "090010000", 1s, Judgement::kHeld,
         "more than the meter can count since the index last published, 000010000", true},
        {&kEjpNormal, "090010001", 61s, Judgement::kTaken,
         "more than the meter can count since the index last published, 000010000, in every "
         "frame for a minute"}}},
      // One right value in between starts the minute again.
      {"lower, then right once, then lower again",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kBase, "003457410", 10s, Judgement::kHeld,
         "lower than the index last published, 023457410", true},
        {&kBase, "023457410", 50s, Judgement::kRight},
        {&kBase, "003457410", 75s, Judgement::kHeld,
         "lower than the index last published, 023457410", true},
        {&kBase, "003457410", 120s, Judgement::kHeld,
         "lower than the index last published, 023457410", false},
        {&kBase, "003457410", 135s, Judgement::kTaken,
         "lower than the index last published, 023457410, in every frame for a minute"}}},
      // A value of the wrong form neither confirms nor breaks the hold.
      {"a wrong form while held",
       {{&kBase, "023457410", 0s, Judgement::kRight},
        {&kBase, "000000100", 0s, Judgement::kHeld,
         "lower than the index last published, 023457410", true},
        {&kBase, "0000001O0", 30s, Judgement::kHeld, "not digits only", false},
        {&kBase, "000000101", 60s, Judgement::kTaken,
         "lower than the index last published, 023457410, in every frame for a minute"}}},
      // Each index is its own: a drop of one says nothing of another.
      {"indexes apart",
       {{&kHeuresCreusesOffPeak, "000005000", 0s, Judgement::kRight},
        {&kHeuresCreusesPeak, "000001000", 0s, Judgement::kRight},
        {&kHeuresCreusesPeak, "000001001", 1s, Judgement::kRight},
        {&kHeuresCreusesOffPeak, "000005001", 1s, Judgement::kRight}}},
      // Not indexes: any number of their form, in any order.
      {"currents and powers go up and down",
       {{&kApparentPower, "09000", 0s, Judgement::kRight},
        {&kApparentPower, "00100", 1s, Judgement::kRight},
        {&kMaximumPower, "99999", 2s, Judgement::kRight},
        {&kOvercurrentWarning, "000", 2s, Judgement::kRight}}},
  };
  // The first offer of an index has nothing to be compared with and is right whatever its size.
  // That holds only because run() starts afresh; with shared rules, the first kBase value would be
  // judged against the index the case before left behind.
  for (const Case& c : cases)
    run(c);
}

// At most one WARN line a minute for each label, however many values it holds back.
TEST(ValueRules, WarnOnceAMinuteForEachLabel) {
  ValueRules rules;
  std::vector<bool> warned;
  // Times rise within each label but not down the list: kApparentPower's 30 s follows kBase's 59
  // s, which is fine as each label has its own minute.
  const std::vector<std::pair<const Value*, Clock::duration>> offers{
      {&kBase, 0s},           {&kBase, 1s},  {&kApparentPower, 1s}, {&kBase, 59s},
      {&kApparentPower, 30s}, {&kBase, 60s}, {&kBase, 61s},         {&kApparentPower, 61s},
  };
  for (const auto& [value, at] : offers) {
    // "x" has the wrong form for both labels, so every call is held and only the warn flag can
    // differ.
    warned.push_back(rules.Judge(*value, "x", kStart + at).warn);
  }
  // kBase warns at 0 s, stays quiet at 1 s and 59 s, warns at 60 s, and is quiet at 61 s because
  // the minute began again. kApparentPower warns at 1 s and next at 61 s.
  EXPECT_EQ(warned, (std::vector<bool>{true, false, true, false, false, true, false, true}));

  // WarnNow applies the same limit to a label given by name, with no value to judge. The refused
  // call at 59 s does not start the minute again, or the one at 60 s would be refused too.
  EXPECT_TRUE(rules.WarnNow("OPTARIF", kStart));
  EXPECT_FALSE(rules.WarnNow("OPTARIF", kStart + 59s));
  EXPECT_TRUE(rules.WarnNow("OPTARIF", kStart + 60s));
}

}  // namespace
}  // namespace wattlark::linky
