#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "linky/meter_line.hpp"
#include "linky/source.hpp"
#include "support/captured_log.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/tic_frames.hpp"
#include "support/wait_bound.hpp"

namespace wattlark::linky {
namespace {

using namespace std::chrono_literals;
using platform::Level;
using testing::AfterTime;
using testing::CapturedLog;
using testing::WaitBound;
using TimePoint = MeterLine::TimePoint;

// A meter's frame in each mode, each with one data set of its own mode.
std::string FrameIn(Mode mode) {
  if (mode == Mode::kHistoric) return testing::BaseContractFrame("012345678", "002", "00450");
  std::string covered = "IRMS1\t002\t";
  return "\x02\n" + covered + testing::TicChecksum(covered) + "\r\x03";
}

FrameMap MapIn(Mode mode) {
  if (mode == Mode::kStandard) return {{"IRMS1", "002"}};
  return {{"ADCO", "021728123456"}, {"OPTARIF", "BASE"}, {"BASE", "012345678"},
          {"PTEC", "TH.."},         {"IINST", "002"},    {"PAPP", "00450"}};
}

// Which mode the meter speaks from some instant on; silent without one.
struct MeterFrom {
  std::chrono::seconds at;
  std::optional<Mode> mode;
};

// A serial line to a scripted meter, on simulated time: each read takes as
// long as the meter needs to send what it returns, and a silent line moves
// the time straight to the read's deadline. At a speed other than the
// meter's, a frame comes through with its bounds but with every byte
// between them garbled, so that nothing in it checks; with `boundsToo`, the
// bounds as well, so that no frame ever ends. The line ends (end of file) once
// the scenario's time is over.
class StandInLine final : public MeterLine {
 public:
  StandInLine(std::vector<MeterFrom> meter, std::chrono::seconds end, bool boundsToo = false)
      : meter_(std::move(meter)), end_(start_ + end), boundsToo_(boundsToo) {}

  TimePoint Now() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }

  Result<std::size_t> Read(std::span<char> buffer, TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      if (now_ >= end_) return Fail(platform::kEndOfFile);
      const std::optional<Mode> meter = meterAt(now_);
      if (!meter) {
        now_ = std::min(std::max(deadline, now_), end_);
        return Fail(platform::kNothingYet);
      }
      pending_ = FrameIn(*meter);
      now_ += std::chrono::milliseconds(pending_.size() * 10'000 /
                                        static_cast<std::size_t>(LineOf(*meter).baud));
      if (*meter != line_) {
        for (char& byte : pending_) {
          if (boundsToo_ || (byte != '\x02' && byte != '\x03'))
            byte = static_cast<char>('A' + static_cast<unsigned char>(byte) % 26);
        }
      }
    }
    const std::size_t count = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), count);
    pending_.erase(0, count);
    return count;
  }

  std::optional<Error> SetMode(Mode mode, Received received) override {
    const std::lock_guard lock(mutex_);
    line_ = mode;
    if (received == Received::kDrop) pending_.clear();
    switches_.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(now_ - start_), mode);
    return std::nullopt;
  }

  // Each switch of the line: when (whole seconds into the scenario), and to which mode.
  std::vector<std::pair<std::chrono::seconds, Mode>> Switches() const {
    const std::lock_guard lock(mutex_);
    return switches_;
  }

 private:
  std::optional<Mode> meterAt(TimePoint at) const {
    std::optional<Mode> mode;
    for (const auto& change : meter_) {
      if (start_ + change.at <= at) mode = change.mode;
    }
    return mode;
  }

  const TimePoint start_ = TimePoint{} + 1000h;
  const std::vector<MeterFrom> meter_;
  const TimePoint end_;
  const bool boundsToo_;
  mutable std::mutex mutex_;
  TimePoint now_ = start_;
  Mode line_ = Mode::kHistoric;
  std::string pending_;  // of the frame under way
  std::vector<std::pair<std::chrono::seconds, Mode>> switches_;
};

struct Outcome {
  std::vector<FrameMap> maps;
  std::vector<std::string> infoLines;  // without the time
  std::size_t tries = 0;               // DEBUG "trying meter mode" lines
  std::vector<std::pair<std::chrono::seconds, Mode>> switches;
};

// Runs the reader over the stand-in line until the scenario ends.
Outcome RunScenario(std::vector<MeterFrom> meter, std::chrono::seconds end,
                    bool boundsToo = false) {
  StandInLine line(std::move(meter), end, boundsToo);
  CapturedLog log;
  auto [sender, receiver] = platform::MakeChannel<FrameMap>();
  std::jthread reader([&line, &log, frames = std::move(sender)]() mutable {
    ReadSearchingMode(std::stop_token{}, line, frames, log.Logger(Level::kDebug));
    frames.Close();
  });
  Outcome outcome;
  const WaitBound bound(20s);
  for (;;) {
    auto received = receiver.Receive(bound.Token());
    auto* map = std::get_if<FrameMap>(&received);
    if (map == nullptr) {
      EXPECT_TRUE(std::holds_alternative<platform::ChannelClosed>(received)) << "still open";
      break;
    }
    outcome.maps.push_back(std::move(*map));
  }
  reader.join();
  for (const auto& logged : log.LinesAfterTime()) {
    if (logged.starts_with("level=INFO")) outcome.infoLines.push_back(logged);
  }
  outcome.tries = log.Count("msg=\"trying meter mode\"");
  outcome.switches = line.Switches();
  return outcome;
}

std::string MeterModeLine(Mode mode) {
  return "level=INFO msg=\"meter mode\" mode=" + std::string(NameOf(mode)) +
         " baud=" + std::to_string(LineOf(mode).baud) + "\n";
}
const std::string kLooking = "level=INFO msg=\"looking for the meter mode\"\n";

TEST(ModeSearch, HistoricMeterIsFoundAtOnceWithoutASwitch) {
  const Outcome outcome = RunScenario({{0s, Mode::kHistoric}}, 60s);
  EXPECT_TRUE(outcome.switches.empty());
  EXPECT_EQ(outcome.infoLines, std::vector<std::string>{MeterModeLine(Mode::kHistoric)});
  ASSERT_GE(outcome.maps.size(), 40u);
  for (const FrameMap& map : outcome.maps)
    EXPECT_EQ(map, MapIn(Mode::kHistoric));
}

// The frames garbled at 1200 baud are delivered empty, and the first trial
// ends with the switch to 9600, where the meter's frames check.
TEST(ModeSearch, StandardMeterIsFoundAtTheSecondSpeed) {
  const Outcome outcome = RunScenario({{0s, Mode::kStandard}}, 60s);
  EXPECT_EQ(outcome.switches, (decltype(outcome.switches){{8s, Mode::kStandard}}));
  EXPECT_EQ(outcome.infoLines,
            (std::vector<std::string>{kLooking, MeterModeLine(Mode::kStandard)}));
  ASSERT_FALSE(outcome.maps.empty());
  EXPECT_EQ(outcome.maps.back(), MapIn(Mode::kStandard));
  for (const FrameMap& map : outcome.maps)
    EXPECT_TRUE(map.empty() || map == MapIn(Mode::kStandard));
}

// At 1200 baud a standard meter's bytes hold no frame bound at all: 4096 of
// them without an ETX come before the first trial ends. They are dropped, and
// the search goes on to 9600 instead of ending the reading.
TEST(ModeSearch, GarbageWithoutAnyFrameBoundDoesNotEndTheSearch) {
  const Outcome outcome = RunScenario({{0s, Mode::kStandard}}, 60s, /*boundsToo=*/true);
  EXPECT_EQ(outcome.switches, (decltype(outcome.switches){{8s, Mode::kStandard}}));
  EXPECT_EQ(outcome.infoLines,
            (std::vector<std::string>{kLooking, MeterModeLine(Mode::kStandard)}));
  ASSERT_FALSE(outcome.maps.empty());
  EXPECT_EQ(outcome.maps.back(), MapIn(Mode::kStandard));
}

// Switched remotely at 20 s: the line stays at 1200 until the meter has
// given nothing that checks for 30 s, then tries 9600 at once.
TEST(ModeSearch, MeterSwitchedWhileRunningIsFoundAgain) {
  const Outcome outcome = RunScenario({{0s, Mode::kHistoric}, {20s, Mode::kStandard}}, 90s);
  ASSERT_EQ(outcome.switches.size(), 1u);
  EXPECT_EQ(outcome.switches[0].second, Mode::kStandard);
  EXPECT_GE(outcome.switches[0].first, 49s);
  EXPECT_LE(outcome.switches[0].first, 51s);
  EXPECT_EQ(outcome.infoLines, (std::vector<std::string>{MeterModeLine(Mode::kHistoric), kLooking,
                                                         MeterModeLine(Mode::kStandard)}));
  ASSERT_FALSE(outcome.maps.empty());
  EXPECT_EQ(outcome.maps.front(), MapIn(Mode::kHistoric));
  EXPECT_EQ(outcome.maps.back(), MapIn(Mode::kStandard));
}

// Nothing on the line for a minute: one switch each trial period, never
// more, and the search is announced once.
TEST(ModeSearch, SilentLineSwitchesOncePerTrialAndSaysSoOnce) {
  const Outcome outcome = RunScenario({}, 60s);
  std::vector<std::pair<std::chrono::seconds, Mode>> every8s;
  for (int i = 1; i * 8 < 60; ++i)
    every8s.emplace_back(i * 8s, i % 2 == 1 ? Mode::kStandard : Mode::kHistoric);
  EXPECT_EQ(outcome.switches, every8s);
  EXPECT_EQ(outcome.tries, every8s.size());
  EXPECT_EQ(outcome.infoLines, std::vector<std::string>{kLooking});
  EXPECT_TRUE(outcome.maps.empty());
}

// On a real pseudo-terminal: a silent trial period really sets the line to
// 9600 baud, and standard frames written then are found as such.
TEST(ModeSearch, SerialLineMovesTo9600AndFindsAStandardMeter) {
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  std::stop_source context;
  platform::FatalReport fatal;
  CapturedLog log;
  auto frames = New(context.get_token(), pty.SlavePath(), log.Logger(Level::kDebug), fatal);
  ASSERT_TRUE(frames) << frames.error().Text();

  const auto speedNow = [&] {
    termios line{};
    EXPECT_EQ(::tcgetattr(pty.MasterFd(), &line), 0);
    return ::cfgetispeed(&line);
  };
  EXPECT_EQ(speedNow(), static_cast<speed_t>(B1200));
  ASSERT_TRUE(log.WaitFor("msg=\"trying meter mode\" mode=standard baud=9600", 1, 20s))
      << log.Text();
  EXPECT_EQ(speedNow(), static_cast<speed_t>(B9600));

  ASSERT_TRUE(pty.Write(FrameIn(Mode::kStandard) + FrameIn(Mode::kStandard)));
  const WaitBound bound(10s);
  auto received = frames->Receive(bound.Token());
  ASSERT_TRUE(std::holds_alternative<FrameMap>(received));
  EXPECT_EQ(std::get<FrameMap>(received), MapIn(Mode::kStandard));
  EXPECT_EQ(log.Count("msg=\"meter mode\" mode=standard baud=9600"), 1u) << log.Text();
  context.request_stop();
}

// A pseudo-terminal garbles nothing at the wrong speed: standard frames
// check at 1200 baud at once, and the line still moves to their 9600.
TEST(ModeSearch, SerialLineFollowsTheModeOfFramesThatCheckAtTheOtherSpeed) {
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  std::stop_source context;
  platform::FatalReport fatal;
  CapturedLog log;
  auto frames = New(context.get_token(), pty.SlavePath(), log.Logger(Level::kInfo), fatal);
  ASSERT_TRUE(frames) << frames.error().Text();
  ASSERT_TRUE(pty.Write(FrameIn(Mode::kStandard)));
  const WaitBound bound(10s);
  auto received = frames->Receive(bound.Token());
  ASSERT_TRUE(std::holds_alternative<FrameMap>(received));
  EXPECT_EQ(std::get<FrameMap>(received), MapIn(Mode::kStandard));
  termios line{};
  ASSERT_EQ(::tcgetattr(pty.MasterFd(), &line), 0);
  EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B9600));
  EXPECT_EQ(log.LinesAfterTime(), std::vector<std::string>{MeterModeLine(Mode::kStandard)});
  context.request_stop();
}

}  // namespace
}  // namespace wattlark::linky
