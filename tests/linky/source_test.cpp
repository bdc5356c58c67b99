#include "linky/source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "linky/frame_reader.hpp"
#include "support/captured_log.hpp"
#include "support/tic_frames.hpp"
#include "support/wait_bound.hpp"

namespace wattlark::linky {
namespace {

using namespace std::chrono_literals;
using platform::ChannelClosed;
using platform::Level;
using testing::AfterTime;
using testing::CapturedLog;
using testing::WaitBound;

const std::string kIinst = "\nIINST 002 Y\r";
const std::string kPapp = "\nPAPP 00450 *\r";

// Receives every map until the channel closes; a channel still open after ten
// seconds fails the test.
std::vector<FrameMap> ReceiveAll(FrameReceiver& frames) {
  const WaitBound bound(10s);
  std::vector<FrameMap> maps;
  for (;;) {
    auto received = frames.Receive(bound.Token());
    if (auto* map = std::get_if<FrameMap>(&received)) {
      maps.push_back(std::move(*map));
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(received)) << "channel still open";
    return maps;
  }
}

bool OpenByThisProcess(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "wattlark-source-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Cancelling lets every closer thread of the test end.
  void TearDown() override {
    context_.request_stop();
    std::filesystem::remove_all(dir_);
  }

  std::string Capture(const std::string& bytes) {
    const std::string path = dir_ + "/capture.tic";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The source's own lines (not the parser's "data set" lines), without the time.
  std::vector<std::string> SourceLines() const {
    std::vector<std::string> lines;
    for (const auto& line : log_.Lines()) {
      if (line.find("msg=\"data set") == std::string::npos) lines.push_back(AfterTime(line));
    }
    return lines;
  }

  std::string dir_;
  // Where the threads would report an exception; none of these expects one.
  platform::FatalReport fatal_;
  std::stop_source context_;
  CapturedLog log_;
  platform::Logger logger_ = log_.Logger(Level::kDebug).WithGroup("linky");
};

TEST_F(SourceTest, CaptureOfWholeFramesYieldsOneMapPerFrameThenCloses) {
  auto frames =
      New(context_.get_token(),
          Capture("\x02" + kIinst + "\x03\x02" + kIinst + kPapp + "\x03\x02\x03"), logger_, fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();
  EXPECT_EQ(ReceiveAll(*frames), (std::vector<FrameMap>{
                                     {{"IINST", "002"}},
                                     {{"IINST", "002"}, {"PAPP", "00450"}},
                                     {},
                                 }));
  EXPECT_EQ(SourceLines(), (std::vector<std::string>{
                               "level=DEBUG msg=frame linky.data=map[IINST:002]\n",
                               "level=INFO msg=\"meter mode\" linky.mode=historic\n",
                               "level=DEBUG msg=frame linky.data=\"map[IINST:002 PAPP:00450]\"\n",
                               "level=DEBUG msg=frame linky.data=map[]\n",
                               "level=ERROR msg=\"frame read error\" linky.error=\"end of file\"\n",
                           }));
}

// A capture has no speed to try: its frames tell the mode, and each change
// of it is told, while frames with nothing checked change nothing.
TEST_F(SourceTest, CaptureTellsItsModeWhenItChanges) {
  const std::string standard = "\x02\nIRMS1\t002\t0\r\x03";
  auto frames = New(context_.get_token(),
                    Capture("\x02" + kIinst + "\x03" + standard + "\x02\x03" + standard + "\x02" +
                            kPapp + "\x03"),
                    logger_, fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();
  EXPECT_EQ(ReceiveAll(*frames).size(), 5u);
  std::vector<std::string> modes;
  for (const auto& line : SourceLines()) {
    if (line.starts_with("level=INFO")) modes.push_back(line);
  }
  EXPECT_EQ(modes, (std::vector<std::string>{
                       "level=INFO msg=\"meter mode\" linky.mode=historic\n",
                       "level=INFO msg=\"meter mode\" linky.mode=standard\n",
                       "level=INFO msg=\"meter mode\" linky.mode=historic\n",
                   }));
}

// A process out of memory: logging, the first thing the reader does with a
// frame, throws. The reader is gone; it says so and closes the channel, so
// that the entry point can end the service rather than wait for frames.
TEST_F(SourceTest, ReaderThatThrowsReportsItAndClosesTheChannel) {
  // Only the reader's lines throw: the closer, which nobody joins, logs
  // "closing" when the test's cancellation comes, after `fatal_` is gone.
  struct OutOfMemory final : platform::Handler {
    bool Enabled(Level /*level*/) const override { return true; }
    void Handle(const platform::Record& record) override {
      if (record.message != "closing") throw std::bad_alloc();
    }
  };
  auto frames = New(context_.get_token(), Capture("\x02" + kIinst + "\x03"),
                    platform::Logger(std::make_shared<OutOfMemory>()), fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();
  EXPECT_TRUE(ReceiveAll(*frames).empty());
  ASSERT_TRUE(fatal_.Reported());
  EXPECT_EQ(fatal_.What(), "meter reader");
  EXPECT_EQ(fatal_.Cause(), "out of memory");
}

TEST_F(SourceTest, CaptureBeginningMidFrameDropsThatPieceAndWhatFollowsTheLastEtx) {
  auto frames = New(context_.get_token(),
                    Capture("PP 00450 *\r\x03\x02" + kPapp + "\x03\x02" + kIinst), logger_, fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();
  EXPECT_EQ(ReceiveAll(*frames), (std::vector<FrameMap>{{{"PAPP", "00450"}}}));
  EXPECT_EQ(SourceLines(), (std::vector<std::string>{
                               "level=DEBUG msg=\"skipping partial frame without STX\"\n",
                               "level=ERROR msg=\"frame error\" linky.error=\"partial frame\"\n",
                               "level=DEBUG msg=frame linky.data=map[PAPP:00450]\n",
                               "level=INFO msg=\"meter mode\" linky.mode=historic\n",
                               "level=ERROR msg=\"frame read error\" linky.error=\"end of file\"\n",
                           }));
}

TEST_F(SourceTest, FrameOfExactlyTheBufferSizeIsReadWhole) {
  // STX, LF, "BIG", SP, value, SP, checksum, CR, ETX: 4096 bytes in all.
  const std::string value(4096 - 10, '0');
  const std::string big =
      "\x02\nBIG " + value + " " + testing::TicChecksum("BIG " + value) + "\r\x03";
  ASSERT_EQ(big.size(), FrameReader::kBufferSize);

  // Frames before and after make the big one start mid-buffer.
  auto frames =
      New(context_.get_token(), Capture("\x02" + kIinst + "\x03" + big + "\x02" + kPapp + "\x03"),
          logger_, fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();
  EXPECT_EQ(ReceiveAll(*frames), (std::vector<FrameMap>{
                                     {{"IINST", "002"}},
                                     {{"BIG", value}},
                                     {{"PAPP", "00450"}},
                                 }));
}

TEST_F(SourceTest, BufferSizeWithoutEtxEndsTheReading) {
  auto frames =
      New(context_.get_token(),
          Capture("\x02" + kIinst + "\x03\x02" + std::string(4095, 'A') + "\x03"), logger_, fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();
  EXPECT_EQ(ReceiveAll(*frames), (std::vector<FrameMap>{{{"IINST", "002"}}}));
  EXPECT_EQ(SourceLines().back(),
            "level=ERROR msg=\"frame read error\" linky.error=\"no ETX within 4096 bytes\"\n");
}

TEST_F(SourceTest, InputThatCannotBeOpenedFailsAndLeavesNothingOpen) {
  const std::string missing = dir_ + "/missing";
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "stat " + missing + ": no such file or directory"},
      {dir_, "open " + dir_ + ": is a directory"},
      {fifo, "configure serial line " + fifo + ": inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    const auto frames = New(context_.get_token(), c.path, logger_, fatal_);
    ASSERT_FALSE(frames) << c.path;
    EXPECT_EQ(frames.error().Text(), c.error);
    EXPECT_FALSE(OpenByThisProcess(c.path)) << c.path;
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SourceTest, SerialLineIsConfiguredDeliversFramesAndEndsOnCancellation) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  const std::string path = name;

  auto frames = New(context_.get_token(), path, logger_, fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();

  // A pseudo-terminal always keeps 8 bits without parity, whatever it is told;
  // the rest of the settings it keeps as set.
  termios line{};
  ASSERT_EQ(::tcgetattr(slave, &line), 0);
  EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B1200));
  EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B1200));
  EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL | CSTOPB), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(line.c_iflag, static_cast<tcflag_t>(IGNPAR | INPCK));
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line.c_cc[VMIN], 1);
  EXPECT_EQ(line.c_cc[VTIME], 0);

  // CR, LF, STX and ETX must cross the line unchanged.
  const std::string bytes = "\x02" + kIinst + "\x03\x02" + kIinst + kPapp + "\x03";
  ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const WaitBound bound(10s);
  for (const FrameMap& expected :
       {FrameMap{{"IINST", "002"}}, FrameMap{{"IINST", "002"}, {"PAPP", "00450"}}}) {
    auto received = frames->Receive(bound.Token());
    ASSERT_TRUE(std::holds_alternative<FrameMap>(received));
    EXPECT_EQ(std::get<FrameMap>(received), expected);
  }

  // The reader now waits for bytes that never come; cancelling must end it.
  context_.request_stop();
  EXPECT_TRUE(ReceiveAll(*frames).empty());
  const auto lines = SourceLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "level=DEBUG msg=closing linky.path=" + path + "\n"),
      lines.end());
  EXPECT_EQ(lines.back(), "level=ERROR msg=\"frame read error\" linky.error=\"read " + path +
                              ": file already closed\"\n");
  ::close(master);
  ::close(slave);
}

// The sample capture is what a real meter sends: every frame after the cut-off
// first one checks out, with BASE rising and IINST following PAPP.
TEST_F(SourceTest, SampleCaptureChecksOut) {
  auto frames = New(context_.get_token(), std::string(WATTLARK_SAMPLES_DIR) + "/linky-base.tic",
                    logger_, fatal_);
  ASSERT_TRUE(frames) << frames.error().Text();
  const auto maps = ReceiveAll(*frames);
  ASSERT_GE(maps.size(), 250u);

  const std::vector<std::string> labels = {"ADCO",   "BASE",     "HHPHC",   "IINST", "IMAX",
                                           "ISOUSC", "MOTDETAT", "OPTARIF", "PAPP",  "PTEC"};
  for (const auto& map : maps) {
    std::vector<std::string> keys;
    for (const auto& [label, value] : map)
      keys.push_back(label);
    ASSERT_EQ(keys, labels);
    const int iinst = std::stoi(map.at("IINST"));
    const int papp = std::stoi(map.at("PAPP"));
    EXPECT_LE(std::abs(iinst - (papp + 115) / 230), 1) << papp;
  }
  EXPECT_LT(maps.front().at("BASE"), maps.back().at("BASE"));
  EXPECT_TRUE(std::is_sorted(maps.begin(), maps.end(), [](const auto& a, const auto& b) {
    return a.at("BASE") < b.at("BASE");
  }));

  const auto lines = SourceLines();
  EXPECT_EQ(lines.front(), "level=DEBUG msg=\"skipping partial frame without STX\"\n");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) { return line.starts_with("level=ERROR"); }),
            2);  // the cut-off first frame and the end of the file
  EXPECT_EQ(log_.Text().find("data set error"), std::string::npos);
}

}  // namespace
}  // namespace wattlark::linky
