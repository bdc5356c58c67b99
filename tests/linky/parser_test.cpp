/*
 * Checks how a meter's bytes are verified and split at two levels: single data sets through
 * ReadDataSet, then whole frames through ReadFrame. Small builders assemble input with computed
 * checksums, while other inputs are spelled out with hand-worked ones. Table rows pair an input
 * with either an expected error or the expected fields, and one parameterised body per level runs
 * them. The remaining tests give ReadFrame a capturing logger, because they check the mode it
 * detects and the lines it logs for data sets it drops, not only the map it returns.
 */
#include "linky/parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "linky/errors.hpp"
#include "support/captured_log.hpp"
#include "support/tic_frames.hpp"

namespace wattlark::linky {
namespace {

using platform::Level;
using testing::AfterTime;
using testing::CapturedLog;

// LF, the fields joined by `separator`, the separator, the checksum character, CR.
std::string DataSetOf(std::vector<std::string> fields, char separator = ' ') {
  // Holds exactly the bytes that are summed: the fields and the separators between them. The
  // separator before the checksum character is added in the return, so it stays out of the sum.
  std::string covered;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Testing the index, not whether `covered` is empty, keeps the separator after an empty first
    // field: {"", "002"} gives " 002", a data set with an empty label.
    if (i > 0) covered += separator;
    covered += fields[i];
  }
  return "\n" + covered + separator + testing::TicChecksum(covered) + "\r";
}

// The same in standard mode: HT-separated, the checksum covering the last HT.
std::string StandardDataSetOf(const std::vector<std::string>& fields) {
  // The HT after the last field lands inside the sum, unlike in DataSetOf with HT. For {"A", "B
  // C"} the sum is 248, and 248 % 64 + 32 is 'X'; without that HT it is 239, which gives 'O'.
  std::string covered;
  for (const auto& field : fields)
    covered += field + "\t";
  return "\n" + covered + testing::TicChecksum(covered) + "\r";
}

// Puts STX and ETX around the data sets without checking them, so a case can pass one with a wrong
// checksum. An empty list gives the bare two-byte frame.
std::string FrameOf(const std::vector<std::string>& dataSets) {
  std::string frame = "\x02";
  for (const auto& dataSet : dataSets)
    frame += dataSet;
  return frame + "\x03";
}

// One row for ReadDataSet. The name becomes part of the test's name, so it must be unique in its
// table and hold only letters, digits or underscores.
struct DataSetCase {
  std::string name;
  std::string input;
  Mode mode;
  const Error* error;  // nullptr: succeeds with the fields below
  std::string label;
  std::string value;
  // Empty optional and empty string differ here: nullopt means the data set has no timestamp
  // field, "" means the field is there with nothing in it.
  std::optional<std::string> timestamp;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DataSetCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DataSetCase& c, std::ostream* out) {
  *out << c.name;
}

// The timestamp comes last here because it is optional, though on the line it stands between label
// and value: the fields A, B, C are label A, timestamp B, value C.
DataSetCase Splits(std::string name, std::string input, std::string label, std::string value,
                   std::optional<std::string> timestamp = std::nullopt) {
  return {std::move(name),  std::move(input), Mode::kHistoric,     nullptr,
          std::move(label), std::move(value), std::move(timestamp)};
}

// Keeps the address of `error`, so pass a constant that outlives the tests, never a temporary.
DataSetCase Fails(std::string name, std::string input, const Error& error) {
  return {std::move(name), std::move(input), Mode::kHistoric, &error, "", "", std::nullopt};
}

// Splits and Fails build historic cases; this switches a finished one. The same bytes may then
// fare differently: "IINST 002" with 'Y' checks as historic at 569, but as standard the space
// before the checksum counts too, and 601 gives '9'.
DataSetCase AsStandard(DataSetCase c) {
  c.mode = Mode::kStandard;
  return c;
}

class ReadDataSetTest : public ::testing::TestWithParam<DataSetCase> {};

TEST_P(ReadDataSetTest, ChecksAndSplits) {
  const DataSetCase& c = GetParam();
  const auto result = ReadDataSet(c.input, c.mode);
  // The error may be read only once the result is known to have failed, hence an ASSERT before it.
  // The return keeps the field checks below away from a result that has no value.
  if (c.error != nullptr) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().SameAs(*c.error)) << result.error().Text();
    return;
  }
  // An ASSERT, because the lines below dereference the result and would be undefined on a failed
  // one.
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->label, c.label);
  EXPECT_EQ(result->value, c.value);
  EXPECT_EQ(result->timestamp, c.timestamp);
}

// "FourBytes" and "ChecksumEqualsSeparator" mark the length limit: four bytes are too short, while
// five, LF, '@', space, space, CR, already split into a label and an empty value.
// "HistoricReadAsStandard" fixes the order of checks: its input has neither a right standard
// checksum nor an HT, and the checksum error must win.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDataSetTest,
    ::testing::Values(
        // Hand-checked checksums: 569 % 64 + 32 = 'Y', 586 -> '*', 783 -> '/'.
        Splits("Iinst", "\nIINST 002 Y\r", "IINST", "002"),
        Splits("Papp", "\nPAPP 00450 *\r", "PAPP", "00450"),
        Splits("Base", "\nBASE 012345678 /\r", "BASE", "012345678"),
        Fails("WrongChecksum", "\nIINST 002 Z\r", kChecksumFailed),
        Fails("FourBytes", "\nAB\r", kTooShort),
        Fails("MissingInitial", "xIINST 002 Y\r", kMissingInitial),
        Fails("MissingTerminator", "\nIINST 002 Y\n", kDataSetMissingTerminator),
        // 'X' is 88, 88 % 64 + 32 is '8': a right checksum over a single field.
        Fails("OneSeparatorOnly", "\nX 8\r", kMissingDeliminator),
        Splits("EmptyLabel", DataSetOf({"", "002"}), "", "002"),
        // '@' is 64, so the checksum character is the separator itself: empty value.
        Splits("ChecksumEqualsSeparator", "\n@  \r", "@", ""),
        Splits("BytesKeptAsSent", DataSetOf({"a\xE9", "x\x01y"}), "a\xE9", "x\x01y"),
        Splits("TabSeparated", DataSetOf({"A B", "C D"}, '\t'), "A B", "C D"),
        Splits("Timestamped", DataSetOf({"A", "B", "C", "D"}), "A", "C", "B"),
        Splits("EmptyTimestamp", DataSetOf({"A", "", "B"}), "A", "B", ""),
        // Standard mode, hand-checked: the sums run through the last HT, so
        // 528 % 64 + 32 = '0' where the historic rule would give 519 -> '\''.
        AsStandard(Splits("StandardIrms1", "\nIRMS1\t002\t0\r", "IRMS1", "002")),
        AsStandard(Fails("HistoricReadAsStandard", "\nIINST 002 Y\r", kChecksumFailed)),
        Fails("StandardReadAsHistoric", "\nIRMS1\t002\t0\r", kChecksumFailed),
        // 1163 -> '+': the spaces are the value's own, kept as sent.
        AsStandard(Splits("StandardValueWithSpaces", "\nLTARF\t    HP BLEU     \t+\r", "LTARF",
                          "    HP BLEU     ")),
        AsStandard(Splits("StandardLabelWithPlus", "\nNJOURF+1\t00\tB\r", "NJOURF+1", "00")),
        AsStandard(Splits("StandardTimestamped", "\nSMAXSN\tE240501083012\t05520\t0\r", "SMAXSN",
                          "05520", "E240501083012")),
        AsStandard(Splits("StandardTimestampWithEmptyValue", "\nDATE\tE240501120000\t\t-\r", "DATE",
                          "", "E240501120000")),
        // "AB" sums to '#', so it checks, but no HT ends its fields.
        AsStandard(Fails("StandardWithoutHt", "\nAB#\r", kMissingDeliminator))),
    [](const auto& test) { return test.param.name; });

// One row for ReadFrame. Success with an empty map is a valid outcome, as when the frame's one
// data set fails its checksum, so `error` alone decides which outcome is expected.
struct FrameCase {
  std::string name;
  std::string frame;
  const Error* error;  // nullptr: succeeds with `map`
  FrameMap map;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
  *out << c.name;
}

FrameCase Builds(std::string name, std::string frame, FrameMap map) {
  return {std::move(name), std::move(frame), nullptr, std::move(map)};
}

// The address of `error` is kept here as well. The empty map is a filler that the test does not
// compare.
FrameCase FrameFails(std::string name, std::string frame, const Error& error) {
  return {std::move(name), std::move(frame), &error, {}};
}

class ReadFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ReadFrameTest, BuildsTheMapOrFails) {
  const FrameCase& c = GetParam();
  // A default stop token has no stop state, so these reads can never be cancelled. What gets
  // logged is left to the tests further down.
  const auto result = ReadFrame(std::stop_token{}, c.frame, platform::Logger{});
  if (c.error != nullptr) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().SameAs(*c.error)) << result.error().Text();
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // Compares whole maps, so a data set that should have been dropped fails the case just as a
  // missing one does.
  EXPECT_EQ(result->map, c.map);
}

// Spelled out rather than built, so these do not depend on TicChecksum. Cases below cut them by
// position: of these 13 bytes, substr(0, 12) drops the CR, and substr(1) on kPapp drops the LF.
const std::string kIinst = "\nIINST 002 Y\r";
const std::string kPapp = "\nPAPP 00450 *\r";
const std::string kBase = "\nBASE 012345678 /\r";

// Reading resumes at the next LF after damage. In "LostLf" the PAPP bytes have no LF of their own,
// so they are skipped and BASE is still read; in "LostCr" the LF of PAPP ends the unfinished IINST
// and starts a new data set. Timestamps matter by mode: a historic data set with one stays out of
// the map, a standard one is entered.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFrameTest,
    ::testing::Values(
        Builds("StxEtx", "\x02\x03", {}),
        Builds("OneDataSet", FrameOf({kIinst}), {{"IINST", "002"}}),
        Builds("BadChecksumLeftOut", FrameOf({"\nIINST 002 Z\r"}), {}),
        Builds("MiddleOfThreeFails", FrameOf({kIinst, "\nPAPP 00450 +\r", kBase}),
               {{"IINST", "002"}, {"BASE", "012345678"}}),
        Builds("LaterLabelWins", FrameOf({kPapp, DataSetOf({"PAPP", "00460"})}),
               {{"PAPP", "00460"}}),
        Builds("TooShortAndMissingDeliminatorGoOn", FrameOf({"\nA\r", kIinst, "\nX 8\r"}),
               {{"IINST", "002"}}),
        Builds("EmptyLabel", FrameOf({DataSetOf({"", "1"})}), {{"", "1"}}),
        Builds("TimestampedNotEntered", FrameOf({DataSetOf({"DATE", "E240501", ""}), kIinst}),
               {{"IINST", "002"}}),
        Builds("Standard", FrameOf({StandardDataSetOf({"A", "B C"})}), {{"A", "B C"}}),
        Builds("StandardTimestampedEntered",
               FrameOf({StandardDataSetOf({"DATE", "E240501120000", ""}),
                        StandardDataSetOf({"SMAXSN", "e240501083012", "05520"})}),
               {{"DATE", ""}, {"SMAXSN", "05520"}}),
        // A historic data set whose fields happen to be split at HT reads as
        // standard, and fails its checksum there.
        Builds("HistoricSplitAtHtFails", FrameOf({DataSetOf({"A", "B C"}, '\t')}), {}),
        Builds("NothingAfterEtxLookedAt", "\x02\x03garbage", {}),
        FrameFails("PartialFrame", "IINST 002 Y\r\x03", kPartialFrame),
        FrameFails("PartialFrameEvenWithStxLater", "\r" + FrameOf({kIinst}), kPartialFrame),
        FrameFails("EmptyInput", "", kPartialFrame),
        // Structural damage costs the data set it falls in, never the frame.
        Builds("ByteBeforeFirstLf", "\x02x" + kIinst + "\x03", {{"IINST", "002"}}),
        Builds("ByteBetweenDataSets", "\x02" + kIinst + " " + kPapp + "\x03",
               {{"IINST", "002"}, {"PAPP", "00450"}}),
        Builds("LostLf", "\x02" + kIinst + kPapp.substr(1) + kBase + "\x03",
               {{"IINST", "002"}, {"BASE", "012345678"}}),
        Builds("LostCr", "\x02" + kIinst.substr(0, 12) + kPapp + "\x03", {{"PAPP", "00450"}}),
        Builds("NoCrBeforeEtx", "\x02" + kIinst + "\nPAPP 00450 *\x03", {{"IINST", "002"}}),
        // Cut short by the next frame's STX: its finished data sets stay.
        Builds("Interrupted", "\x02" + kIinst, {{"IINST", "002"}}),
        Builds("InterruptedMidDataSet", "\x02" + kIinst + "\nPAPP 00", {{"IINST", "002"}}),
        Builds("LoneStx", "\x02", {})),
    [](const auto& test) { return test.param.name; });

const std::string kIrms1 = "\nIRMS1\t002\t0\r";

// The first data set that checks names the frame's mode, and a frame is one
// mode or the other: a data set of the other mode that checks is left out.
TEST(ReadFrame, TellsTheModeOfItsFirstCheckedDataSet) {
  const struct {
    std::string name;
    std::string frame;
    // Empty when no data set checks. A historic timestamped data set still names the mode although
    // it never enters the map, and one with a wrong checksum names nothing.
    std::optional<Mode> mode;
    FrameMap map;
    // Only the error texts, in the order they are logged; the loop builds the full lines around
    // them.
    std::vector<std::string> errors;
  } cases[] = {
      {"historic",
       FrameOf({kIinst, kPapp}),
       Mode::kHistoric,
       FrameMap{{"IINST", "002"}, {"PAPP", "00450"}},
       {}},
      {"standard", FrameOf({kIrms1}), Mode::kStandard, FrameMap{{"IRMS1", "002"}}, {}},
      {"nothing checked",
       FrameOf({"\nIINST 002 Z\r"}),
       std::nullopt,
       FrameMap{},
       {"checksum failed"}},
      {"empty", "\x02\x03", std::nullopt, FrameMap{}, {}},
      {"only a historic timestamped one",
       FrameOf({DataSetOf({"A", "B", "C"})}),
       Mode::kHistoric,
       FrameMap{},
       {}},
      {"standard after a failed one",
       FrameOf({"\nIINST 002 Z\r", kIrms1}),
       Mode::kStandard,
       FrameMap{{"IRMS1", "002"}},
       {"checksum failed"}},
      {"standard in a historic frame",
       FrameOf({kIinst, kIrms1, kPapp}),
       Mode::kHistoric,
       FrameMap{{"IINST", "002"}, {"PAPP", "00450"}},
       {"data set of the other mode"}},
      {"historic in a standard frame",
       FrameOf({kIrms1, kIinst}),
       Mode::kStandard,
       FrameMap{{"IRMS1", "002"}},
       {"data set of the other mode"}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    // Warn level hides the INFO line that a historic timestamped data set causes, which would
    // otherwise break the case expecting no lines.
    const auto result = ReadFrame(std::stop_token{}, c.frame, log.Logger(Level::kWarn));
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->mode, c.mode) << c.name;
    EXPECT_EQ(result->map, c.map) << c.name;
    std::vector<std::string> want;
    for (const auto& error : c.errors)
      want.push_back("level=ERROR msg=\"data set error\" error=\"" + error + "\"\n");
    // Compares the complete list, so an extra, missing or reordered line fails. The keys carry no
    // "linky." prefix because this logger has no group.
    EXPECT_EQ(log.LinesAfterTime(), want) << c.name;
  }
}

// A three-phase producer's frame is the longest a meter sends: well over
// 1,300 bytes, with values that hold spaces and timestamped data sets.
TEST(ReadFrame, ReadsALongThreePhaseStandardFrameWhole) {
  // Each row is label and value, or label, timestamp and value. An empty last string is an empty
  // value, as in DATE.
  const std::vector<std::vector<std::string>> fields = {
      {"ADSC", "041776199956"},
      {"VTIC", "02"},
      {"DATE", "H241218112000", ""},
      {"NGTF", "     TEMPO      "},
      {"LTARF", "    HP BLEU     "},
      {"EAST", "012345678"},
      {"EASF01", "004567890"},
      {"EASF02", "007777788"},
      {"EASF03", "000000000"},
      {"EASF04", "000000000"},
      {"EASF05", "000000000"},
      {"EASF06", "000000000"},
      {"EASF07", "000000000"},
      {"EASF08", "000000000"},
      {"EASF09", "000000000"},
      {"EASF10", "000000000"},
      {"EASD01", "004567890"},
      {"EASD02", "007777788"},
      {"EASD03", "000000000"},
      {"EASD04", "000000000"},
      {"EAIT", "000123456"},
      {"ERQ1", "000000123"},
      {"ERQ2", "000000045"},
      {"ERQ3", "000000006"},
      {"ERQ4", "000000078"},
      {"IRMS1", "003"},
      {"IRMS2", "001"},
      {"IRMS3", "002"},
      {"URMS1", "231"},
      {"URMS2", "229"},
      {"URMS3", "232"},
      {"PREF", "12"},
      {"PCOUP", "12"},
      {"SINSTS", "01290"},
      {"SINSTS1", "00690"},
      {"SINSTS2", "00230"},
      {"SINSTS3", "00370"},
      {"SMAXSN", "H241218083012", "05520"},
      {"SMAXSN1", "H241218083012", "02010"},
      {"SMAXSN2", "H241218073000", "01930"},
      {"SMAXSN3", "H241218090000", "01980"},
      {"SMAXSN-1", "H241217190500", "06330"},
      {"SINSTI", "00000"},
      {"SMAXIN", "H241218123000", "02500"},
      {"CCASN", "H241218110000", "01210"},
      {"CCAIN", "H241218110000", "00000"},
      {"UMOY1", "H241218111000", "230"},
      {"UMOY2", "H241218111000", "229"},
      {"UMOY3", "H241218111000", "231"},
      {"STGE", "013AC401"},
      {"MSG1", "PAS DE          MESSAGE         "},
      {"PRM", "30001234567890"},
      {"RELAIS", "000"},
      {"NTARF", "02"},
      {"NJOURF", "00"},
      {"NJOURF+1", "00"},
      {"PJOURF+1",
       "00004001 06004002 22004001 NONUTILE NONUTILE NONUTILE NONUTILE NONUTILE "
       "NONUTILE NONUTILE NONUTILE"},
      {"PPOINTE",
       "00004003 06004004 22004003 NONUTILE NONUTILE NONUTILE NONUTILE NONUTILE "
       "NONUTILE NONUTILE NONUTILE"},
  };
  std::vector<std::string> dataSets;
  FrameMap want;
  for (const auto& field : fields) {
    dataSets.push_back(StandardDataSetOf(field));
    // Taking the first and last strings skips the timestamp when there is one: SMAXSN maps to
    // "05520", DATE to "".
    want.insert_or_assign(field.front(), field.back());
  }
  const std::string frame = FrameOf(dataSets);
  // Guards the table itself: if rows are removed until the frame is short, the test fails instead
  // of quietly covering less.
  ASSERT_GT(frame.size(), 1300u);

  CapturedLog log;
  // Info level leaves out the DEBUG line for each data set, so any line left would report
  // something unusual. Unlike historic ones, timestamped standard data sets add no INFO line.
  const auto result = ReadFrame(std::stop_token{}, frame, log.Logger(Level::kInfo));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->mode, Mode::kStandard);
  EXPECT_EQ(result->map, want);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

TEST(ReadFrame, LogsEachDataSetWithQuotedBytes) {
  CapturedLog log;
  // The group puts "linky." before each attribute key, and Debug level lets the line for each
  // checked data set through.
  const auto logger = log.Logger(Level::kDebug).WithGroup("linky");
  const auto result = ReadFrame(
      std::stop_token{},
      FrameOf({kIinst, "\nPAPP 00450 +\r", DataSetOf({"A", "B", "C"}), DataSetOf({"", "1"})}),
      logger);
  ASSERT_TRUE(result.has_value());
  // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
  // "A" is missing because it is historic with a timestamp: it is logged twice, at DEBUG and INFO,
  // but not entered.
  EXPECT_EQ(result->map, (FrameMap{{"IINST", "002"}, {"", "1"}}));

  // One log line an element, the long ones split to fit.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  EXPECT_EQ(log.LinesAfterTime(),
            (std::vector<std::string>{
                "level=DEBUG msg=\"data set\" linky.name=\"IINST\" linky.value=\"002\" "
                "linky.timestamp=\"\"\n",
                "level=ERROR msg=\"data set error\" linky.error=\"checksum failed\"\n",
                "level=DEBUG msg=\"data set\" linky.name=\"A\" linky.value=\"C\" "
                "linky.timestamp=\"B\"\n",
                "level=INFO msg=\"data set with timestamp\" linky.name=\"A\" "
                "linky.value=\"C\" linky.timestamp=\"B\"\n",
                "level=DEBUG msg=\"data set\" linky.name=\"\" linky.value=\"1\" "
                "linky.timestamp=\"\"\n",
            }));
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

TEST(ReadFrame, LogsAPartialFrameAtDebugOnly) {
  CapturedLog log;
  EXPECT_FALSE(ReadFrame(std::stop_token{}, "PP 00450 *\r\x03", log.Logger(Level::kDebug)));
  // An ASSERT, since the next line indexes the first element.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(AfterTime(log.Lines()[0]), "level=DEBUG msg=\"skipping partial frame without STX\"\n");

  // The same input at Info level must log nothing: the caller learns of the partial frame from the
  // returned error, not from a log line above DEBUG.
  CapturedLog quiet;
  EXPECT_FALSE(ReadFrame(std::stop_token{}, "PP 00450 *\r\x03", quiet.Logger(Level::kInfo)));
  EXPECT_TRUE(quiet.Lines().empty());
}

// One ERROR for each piece of damage, none for what the interruption cut.
TEST(ReadFrame, LogsStructuralDamageAndInterruptionAtError) {
  const struct {
    std::string name;
    std::string frame;
    // Errors of single data sets only. A run of stray bytes counts once, so "yz" is one error, and
    // an LF that meets another LF or the ETX before its CR is one "missing terminator".
    std::vector<std::string> errors;
  } cases[] = {
      {"stray bytes", "\x02x" + kIinst + "yz\x03", {"malformed frame", "malformed frame"}},
      {"lost LF", "\x02" + kIinst + kPapp.substr(1) + "\x03", {"malformed frame"}},
      {"LF without CR",
       "\x02\nPA" + kIinst + "\nPAPP\x03",
       {"missing terminator", "missing terminator"}},
      {"interrupted in a data set", "\x02" + kIinst + "\nPA", {}},
      {"interrupted in stray bytes", "\x02" + kIinst + "xy", {}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    const auto result = ReadFrame(std::stop_token{}, c.frame, log.Logger(Level::kInfo));
    ASSERT_TRUE(result.has_value()) << c.name;
    // Each frame holds one intact kIinst, which must survive whatever surrounds it.
    EXPECT_EQ(result->map, (FrameMap{{"IINST", "002"}})) << c.name;
    std::vector<std::string> want;
    for (const auto& error : c.errors)
      want.push_back("level=ERROR msg=\"data set error\" error=\"" + error + "\"\n");
    // A frame that does not end in ETX was interrupted, which adds one line after those of its
    // data sets. ReadFrame still succeeds then, so this line is what tells of the cut.
    if (c.frame.back() != '\x03') {
      want.push_back("level=ERROR msg=\"frame error\" error=\"interrupted frame\"\n");
    }
    EXPECT_EQ(log.LinesAfterTime(), want) << c.name;
  }
}

}  // namespace
}  // namespace wattlark::linky
