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
  std::string covered;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) covered += separator;
    covered += fields[i];
  }
  return "\n" + covered + separator + testing::TicChecksum(covered) + "\r";
}

std::string FrameOf(const std::vector<std::string>& dataSets) {
  std::string frame = "\x02";
  for (const auto& dataSet : dataSets)
    frame += dataSet;
  return frame + "\x03";
}

struct DataSetCase {
  std::string name;
  std::string input;
  const Error* error;  // nullptr: succeeds with the fields below
  std::string label;
  std::string value;
  std::optional<std::string> timestamp;
};

void PrintTo(const DataSetCase& c, std::ostream* out) {
  *out << c.name;
}

DataSetCase Splits(std::string name, std::string input, std::string label, std::string value,
                   std::optional<std::string> timestamp = std::nullopt) {
  return {std::move(name),  std::move(input), nullptr,
          std::move(label), std::move(value), std::move(timestamp)};
}

DataSetCase Fails(std::string name, std::string input, const Error& error) {
  return {std::move(name), std::move(input), &error, "", "", std::nullopt};
}

class ReadDataSetTest : public ::testing::TestWithParam<DataSetCase> {};

TEST_P(ReadDataSetTest, ChecksAndSplits) {
  const DataSetCase& c = GetParam();
  const auto result = ReadDataSet(c.input);
  if (c.error != nullptr) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().SameAs(*c.error)) << result.error().Text();
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->label, c.label);
  EXPECT_EQ(result->value, c.value);
  EXPECT_EQ(result->timestamp, c.timestamp);
}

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
        Splits("EmptyTimestamp", DataSetOf({"A", "", "B"}), "A", "B", "")),
    [](const auto& test) { return test.param.name; });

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

FrameCase FrameFails(std::string name, std::string frame, const Error& error) {
  return {std::move(name), std::move(frame), &error, {}};
}

class ReadFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ReadFrameTest, BuildsTheMapOrFails) {
  const FrameCase& c = GetParam();
  const auto result = ReadFrame(std::stop_token{}, c.frame, platform::Logger{});
  if (c.error != nullptr) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().SameAs(*c.error)) << result.error().Text();
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(*result, c.map);
}

const std::string kIinst = "\nIINST 002 Y\r";
const std::string kPapp = "\nPAPP 00450 *\r";
const std::string kBase = "\nBASE 012345678 /\r";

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
        Builds("TabSeparated", FrameOf({DataSetOf({"A", "B C"}, '\t')}), {{"A", "B C"}}),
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

TEST(ReadFrame, LogsEachDataSetWithQuotedBytes) {
  CapturedLog log;
  const auto logger = log.Logger(Level::kDebug).WithGroup("linky");
  const auto result = ReadFrame(
      std::stop_token{},
      FrameOf({kIinst, "\nPAPP 00450 +\r", DataSetOf({"A", "B", "C"}), DataSetOf({"", "1"})}),
      logger);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (FrameMap{{"IINST", "002"}, {"", "1"}}));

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
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(AfterTime(log.Lines()[0]), "level=DEBUG msg=\"skipping partial frame without STX\"\n");

  CapturedLog quiet;
  EXPECT_FALSE(ReadFrame(std::stop_token{}, "PP 00450 *\r\x03", quiet.Logger(Level::kInfo)));
  EXPECT_TRUE(quiet.Lines().empty());
}

// One ERROR for each piece of damage, none for what the interruption cut.
TEST(ReadFrame, LogsStructuralDamageAndInterruptionAtError) {
  const struct {
    std::string name;
    std::string frame;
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
    EXPECT_EQ(*result, (FrameMap{{"IINST", "002"}})) << c.name;
    std::vector<std::string> want;
    for (const auto& error : c.errors)
      want.push_back("level=ERROR msg=\"data set error\" error=\"" + error + "\"\n");
    if (c.frame.back() != '\x03') {
      want.push_back("level=ERROR msg=\"frame error\" error=\"interrupted frame\"\n");
    }
    EXPECT_EQ(log.LinesAfterTime(), want) << c.name;
  }
}

}  // namespace
}  // namespace wattlark::linky
