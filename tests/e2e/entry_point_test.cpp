// The built wattlark binary, run as a user would run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/pseudo_terminal.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/tic_frames.hpp"

namespace wattlark {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// Nothing listens here, so no test depends on a broker being present.
constexpr const char* kNoBroker = "mqtt://127.0.0.1:9";

std::vector<std::string> Args(std::vector<std::string> args) {
  args.insert(args.begin(), WATTLARK_BINARY);
  return args;
}

std::string Capture() {
  return testing::TicFrame({{"IINST", "002"}}).substr(3) +  // starts mid-frame
         testing::TicFrame({{"ADCO", "021728123456"},
                            {"BASE", "012345678"},
                            {"IINST", "002"},
                            {"PAPP", "00450"}}) +
         testing::TicFrame({{"BASE", "012345679"}, {"IINST", "003"}, {"PAPP", "00690"}});
}

TEST(EntryPoint, CaptureRunEndsInOrderWithStatusZero) {
  testing::TempDir dir;
  const std::string capture = dir.Write("capture.tic", Capture());
  testing::Subprocess run(Args({"-tty", capture, "-mqtt", kNoBroker, "-device-id", "meter-1"}));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << run.Stderr();
  const std::string err = run.Stderr();
  EXPECT_THAT(err, HasSubstr("level=INFO msg=configuration tty=" + capture +
                             " mqtt=mqtt://127.0.0.1:9 deviceid=meter-1 version=1.0.0\n"));
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"frame read error\""));
  EXPECT_THAT(err, HasSubstr("level=INFO msg=exiting\n"));
  EXPECT_THAT(err, Not(HasSubstr("context done")));
  EXPECT_THAT(err, Not(HasSubstr("level=DEBUG"))) << "no DEBUG line without -verbose";
}

TEST(EntryPoint, VerboseShowsTheMeterSourcesDebugLines) {
  testing::TempDir dir;
  const std::string capture = dir.Write("capture.tic", Capture());
  testing::Subprocess run(Args({"-tty", capture, "-mqtt", kNoBroker, "-verbose"}));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const std::string err = run.Stderr();
  EXPECT_THAT(err, HasSubstr("level=DEBUG msg=\"skipping partial frame without STX\""));
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"frame error\" linky.error=\"partial frame\""));
  EXPECT_THAT(err, HasSubstr("level=DEBUG msg=frame linky.data=\"map[ADCO:021728123456 "
                             "BASE:012345678 IINST:002 PAPP:00450]\""));
}

TEST(EntryPoint, SignalOnATtyStopsInOrderAndASecondSignalChangesNothing) {
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  testing::Subprocess run(Args({"-tty", pty.SlavePath(), "-mqtt", kNoBroker, "-verbose"}));
  ASSERT_TRUE(pty.Write(testing::TicFrame({{"PAPP", "00450"}})));
  ASSERT_TRUE(run.WaitForStderrText("linky.data=map[PAPP:00450]", 10s)) << run.Stderr();
  // Both arrive while the binding holds: the second is absorbed, whenever
  // the process gets to it, and must not kill it.
  run.Signal(SIGTERM);
  run.Signal(SIGINT);
  const auto status = run.Wait(10s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
  EXPECT_EQ(status->code, 0);
  const std::string err = run.Stderr();
  EXPECT_LT(err.find("msg=\"context done\""), err.find("msg=exiting"));
}

TEST(EntryPoint, StartUpFailuresEndWithTheirStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string line;  // a regular expression for the whole of standard error
  };
  const Case cases[] = {
      // The MQTT client is already trying the (absent) broker: its first
      // failure may be logged before the process ends.
      {"nonexistent tty",
       {"-tty", "/nonexistent/ttyUSB9", "-mqtt", kNoBroker},
       255,
       "time=[^ ]+ level=INFO msg=configuration [^\n]*\n"
       "(time=[^ ]+ level=ERROR msg=\"connection error\" [^\n]*\n)?"
       "time=[^ ]+ level=ERROR msg=\"linky error\" error=\"[^\"]*/nonexistent/ttyUSB9[^\"]*\"\n"
       "(time=[^ ]+ level=ERROR msg=\"connection error\" [^\n]*\n)?"},
      {"bad broker url",
       {"-tty", "/dev/null", "-mqtt", "mqtt://broker:1883/%zz"},
       255,
       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR mqtt url error "
       "error=\"parse .*\"\n"},
  };
  for (const auto& c : cases) {
    testing::Subprocess run(Args(c.args));
    const auto status = run.Wait(10s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(status->exited) << c.name;
    EXPECT_EQ(status->code, c.status) << c.name << "\n" << run.Stderr();
    EXPECT_THAT(run.Stderr(), MatchesRegex(c.line)) << c.name;
  }
}

TEST(EntryPoint, PasswordInTheBrokerUrlIsNeverLogged) {
  testing::TempDir dir;
  const std::string capture = dir.Write("capture.tic", Capture());
  testing::Subprocess run(
      Args({"-tty", capture, "-mqtt", "mqtt://homeassistant:Sup3rS3cret@127.0.0.1:9", "-verbose"}));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_THAT(run.Stderr(), HasSubstr(" mqtt=mqtt://homeassistant:xxxxx@127.0.0.1:9 "));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Sup3rS3cret")));
}

TEST(EntryPoint, DeviceIdFromTheMachineIsStableHex) {
  testing::TempDir dir;
  const std::string capture = dir.Write("capture.tic", "");
  std::string ids[2];
  for (auto& id : ids) {
    testing::Subprocess run(Args({"-tty", capture, "-mqtt", kNoBroker}));
    ASSERT_TRUE(run.Wait(30s));
    const std::string err = run.Stderr();
    const auto at = err.find("deviceid=");
    ASSERT_NE(at, std::string::npos) << err;
    id = err.substr(at + 9, err.find(' ', at) - at - 9);
  }
  EXPECT_EQ(ids[0], ids[1]);
  if (ids[0] != "wattlark_device_id_1") {
    EXPECT_THAT(ids[0], MatchesRegex("[0-9a-f]{64}"));
  }
}

}  // namespace
}  // namespace wattlark
