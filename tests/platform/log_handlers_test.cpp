#include "platform/log_handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/default_logger.hpp"
#include "platform/exit_process.hpp"
#include "support/captured_log.hpp"

namespace wattlark::platform {
namespace {

using ::testing::MatchesRegex;
using wattlark::testing::AfterTime;
using wattlark::testing::CapturedLog;

TEST(TextHandler, WritesKeyValueLinesWithQuoting) {
  CapturedLog log;
  const Logger logger = log.Logger(Level::kDebug);
  const Error error("read /dev/ttyUSB0: file already closed");
  logger.Info("configuration", {Attr::Text("tty", "/dev/ttyUSB0"), Attr::Text("empty", ""),
                                Attr::Text("eq", "a=b"), Attr::Int("n", -42)});
  logger.Error("frame read error", {Attr::Err(error)});
  logger.Debug("data set", {Attr::Bytes("name", "IINST"), Attr::Bytes("timestamp", ""),
                            Attr::Bytes("value", "a\x01")});
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(AfterTime(log.Lines()[0]),
            "level=INFO msg=configuration tty=/dev/ttyUSB0 empty=\"\" eq=\"a=b\" n=-42\n");
  EXPECT_EQ(AfterTime(log.Lines()[1]),
            "level=ERROR msg=\"frame read error\" error=\"read /dev/ttyUSB0: file already "
            "closed\"\n");
  EXPECT_EQ(AfterTime(log.Lines()[2]),
            "level=DEBUG msg=\"data set\" name=\"IINST\" timestamp=\"\" value=\"a\\x01\"\n");
}

TEST(TextHandler, RendersMapsSortedAndQuotesThemByTheGeneralRule) {
  CapturedLog log;
  const Logger logger = log.Logger(Level::kDebug).WithGroup("linky");
  const StringMap empty;
  const StringMap one{{"IINST", "002"}};
  const StringMap two{{"PAPP", "00450"}, {"IINST", "002"}};
  logger.Debug("frame", {Attr::Map("data", empty)});
  logger.Debug("frame", {Attr::Map("data", one)});
  logger.Debug("frame", {Attr::Map("data", two)});
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(AfterTime(log.Lines()[0]), "level=DEBUG msg=frame linky.data=map[]\n");
  EXPECT_EQ(AfterTime(log.Lines()[1]), "level=DEBUG msg=frame linky.data=map[IINST:002]\n");
  EXPECT_EQ(AfterTime(log.Lines()[2]),
            "level=DEBUG msg=frame linky.data=\"map[IINST:002 PAPP:00450]\"\n");
}

TEST(TextHandler, LevelVariableFiltersAndCanChangeAtAnyTime) {
  CapturedLog log;
  auto level = std::make_shared<LevelVar>();
  const Logger logger(std::make_shared<TextHandler>(log.Sink(), level));
  logger.Debug("hidden");
  level->Set(Level::kDebug);
  logger.Debug("shown");
  level->Set(Level::kError);
  logger.Warn("hidden");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("msg=shown"));
}

TEST(TextHandler, TimeIsRfc3339WithMillisecondsAndLocalOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const auto instant =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20.123Z"},
      {"CET-1", "2023-11-14T23:13:20.123+01:00"},
      {"XXX+3:30", "2023-11-14T18:43:20.123-03:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    std::string out;
    AppendRfc3339Millis(out, instant);
    EXPECT_EQ(out, c.want);
  }
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  std::string plain;
  AppendPlainTime(plain, instant);
  EXPECT_EQ(plain, "2023/11/14 22:13:20");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TextHandler, FullLineShape) {
  CapturedLog log;
  log.Logger(Level::kInfo).Info("exiting");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0],
              MatchesRegex(R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})"
                           R"((Z|[+-][0-9]{2}:[0-9]{2}) level=INFO msg=exiting)"
                           "\n"));
}

TEST(PlainHandler, DropsDebugAndWritesDateTimeLevelMessage) {
  CapturedLog log;
  const Logger logger(std::make_shared<PlainHandler>(log.Sink()));
  logger.Debug("dropped");
  logger.Warn("device id error, using fallback constant",
              {Attr::Err(Error("open /etc/machine-id: no such file or directory"))});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0],
              MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WARN device id)"
                           R"( error, using fallback constant error="open /etc/machine-id: no such)"
                           R"( file or directory")"
                           "\n"));
}

TEST(PlainHandler, FatalLineHasTheErrorWithoutLevelAndAsksForStatusOne) {
  EXPECT_EXIT(ExitProcess(LogFatal(Error("missing equals: verbose"))), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} missing equals: verbose\n$");
}

TEST(TextHandler, LinesFromManyThreadsNeverInterleave) {
  CapturedLog log;
  const Logger logger = log.Logger(Level::kInfo);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i)
        logger.Info("line", {Attr::Int("thread", t), Attr::Int("i", i)});
    });
  }
  threads.clear();
  ASSERT_EQ(log.Lines().size(), 800u);
  for (const auto& line : log.Lines()) {
    EXPECT_THAT(line, MatchesRegex("time=[^ ]+ level=INFO msg=line thread=[0-3] i=[0-9]+\n"));
  }
}

}  // namespace
}  // namespace wattlark::platform
