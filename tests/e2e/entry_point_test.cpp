// The built wattlark binary, run as a user would run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/pseudo_terminal.hpp"
#include "support/service.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/tic_frames.hpp"

namespace wattlark {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::kNoBroker;
using testing::WattlarkCommand;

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
  testing::Subprocess run(
      WattlarkCommand({"-tty", capture, "-mqtt", kNoBroker, "-device-id", "meter-1"}));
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
  testing::Subprocess run(WattlarkCommand({"-tty", capture, "-mqtt", kNoBroker, "-verbose"}));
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
  testing::Subprocess run(
      WattlarkCommand({"-tty", pty.SlavePath(), "-mqtt", kNoBroker, "-verbose"}));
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
    testing::Subprocess run(WattlarkCommand(c.args));
    const auto status = run.Wait(10s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(status->exited) << c.name;
    EXPECT_EQ(status->code, c.status) << c.name << "\n" << run.Stderr();
    EXPECT_THAT(run.Stderr(), MatchesRegex(c.line)) << c.name;
  }
}

// The plain default logger's line, from which the date and time are cut.
constexpr const char* kPlainTime = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

struct Refusal {
  std::string name;
  std::vector<std::string> args;
  std::string line;  // all of standard error after the date and time, less the final newline
};

// A start-up refusal: status 255 and one plain ERROR line, before the
// "configuration" line, so nothing has started.
void ExpectRefused(const Refusal& c) {
  SCOPED_TRACE(c.name);
  testing::Subprocess run(WattlarkCommand(c.args));
  const auto status = run.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 255) << run.Stderr();
  const std::string err = run.Stderr();
  ASSERT_THAT(err.substr(0, 20), MatchesRegex(kPlainTime)) << err;
  EXPECT_EQ(err.substr(20), c.line + "\n");
}

// Every topic the service publishes to holds the device id; one that no
// broker would take stops the start instead of failing every publish.
TEST(EntryPoint, DeviceIdThatCannotFormAnMqttTopicStopsTheStart) {
  const std::string tooLong(65'508, 'a');  // the discovery topic would be 65,536 bytes
  std::string deep = "a";
  for (int i = 0; i < 198; ++i)
    deep += "/a";  // and 3 more "/" in every topic: 201, one past mosquitto's limit
  auto args = [](const std::string& id) {
    return std::vector<std::string>{"-tty", "/dev/null", "-mqtt", kNoBroker, "-device-id", id};
  };
  const std::string head = "ERROR discovery payload error error=";
  const Refusal cases[] = {
      {"wildcard +", args("meter+1"),
       head + R"("device id \"meter+1\" cannot form an MQTT topic: invalid topic name )"
              R"(\"homeassistant/device/meter+1/config\": holds the wildcard \"+\"")"},
      {"wildcard #", args("meter#1"),
       head + R"("device id \"meter#1\" cannot form an MQTT topic: invalid topic name )"
              R"(\"homeassistant/device/meter#1/config\": holds the wildcard \"#\"")"},
      {"control character", args("line\nbreak"),
       head + R"("device id \"line\\nbreak\" cannot form an MQTT topic: invalid topic name )"
              R"(\"homeassistant/device/line\\nbreak/config\": holds U+000A")"},
      {"invalid UTF-8", args("bad\xff\xfe"),
       head + R"("device id \"bad\\xff\\xfe\" cannot form an MQTT topic: invalid topic name )"
              R"(\"homeassistant/device/bad\\xff\\xfe/config\": not valid UTF-8")"},
      {"topic over 65,535 bytes", args(tooLong),
       head + R"("device id of 65508 bytes starting \")" + std::string(64, 'a') +
           R"(\" cannot form an MQTT topic: invalid topic name: longer than 65535 bytes")"},
      {"more than 200 \"/\"", args(deep),
       head + R"("device id of 397 bytes starting \")" + deep.substr(0, 64) +
           R"(\" cannot form an MQTT topic: invalid topic name \"homeassistant/device/)" + deep +
           R"(/config\": holds more than 200 \"/\"")"},
  };
  for (const auto& c : cases)
    ExpectRefused(c);
}

// A port is digits only, and one the connection could use: anything else
// would fail every connection attempt, every 10 seconds.
TEST(EntryPoint, BrokerUrlWithoutANumericPortStopsTheStart) {
  auto args = [](const std::string& url) {
    return std::vector<std::string>{"-tty", "/dev/null", "-mqtt", url, "-device-id", "meter-1"};
  };
  const std::string head = "ERROR mqtt url error error=";
  const Refusal cases[] = {
      {"a name", args("mqtt://127.0.0.1:port"),
       head + R"("parse \"mqtt://127.0.0.1:port\": the port is not a number")"},
      {"trailing letter, password", args("mqtt://wattlark:S3cretPass@127.0.0.1:1x"),
       head + R"("parse \"mqtt://wattlark:xxxxx@127.0.0.1:1x\": the port is not a number")"},
      {"negative", args("mqtt://127.0.0.1:-1"),
       head + R"("parse \"mqtt://127.0.0.1:-1\": the port is not a number")"},
      {"plus sign", args("mqtts://127.0.0.1:+8883"),
       head + R"("parse \"mqtts://127.0.0.1:+8883\": the port is not a number")"},
      {"WebSocket path", args("ws://127.0.0.1:80x/mqtt"),
       head + R"("parse \"ws://127.0.0.1:80x/mqtt\": the port is not a number")"},
      {"zero", args("mqtt://127.0.0.1:0"),
       head + R"("url \"mqtt://127.0.0.1:0\": invalid port \"0\"")"},
      {"too large, password", args("mqtt://wattlark:S3cretPass@127.0.0.1:99999"),
       head + R"("url \"mqtt://wattlark:xxxxx@127.0.0.1:99999\": invalid port \"99999\"")"},
  };
  for (const auto& c : cases)
    ExpectRefused(c);

  // An empty port is no port: the service starts, and connects to the
  // standard port.
  testing::TempDir dir;
  const std::string capture = dir.Write("capture.tic", Capture());
  testing::Subprocess run(WattlarkCommand({"-tty", capture, "-mqtt", "mqtt://127.0.0.1:"}));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_EQ(status->code, 0) << run.Stderr();
  EXPECT_THAT(run.Stderr(), HasSubstr(" mqtt=mqtt://127.0.0.1: "));
}

// A serial line the user may not open, as for a user outside the group
// "dialout": root opens anything, so then the service runs as "nobody".
TEST(EntryPoint, SerialLineWithoutPermissionStopsTheStart) {
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0), 0);
  std::vector<std::string> args =
      WattlarkCommand({"-tty", pty.SlavePath(), "-mqtt", kNoBroker, "-device-id", "meter-1"});
  if (::geteuid() == 0) {
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  testing::Subprocess run(args);
  const auto status = run.Wait(10s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_EQ(status->code, 255) << run.Stderr();
  EXPECT_THAT(run.Stderr(), HasSubstr("level=ERROR msg=\"linky error\" error=\"open " +
                                      pty.SlavePath() + ": permission denied\"\n"));
}

// Bytes that never end a frame, as from a meter in standard mode or a line at
// the wrong speed: the reader stops when its buffer is full and the service
// ends in order, for systemd to start it again.
TEST(EntryPoint, InputThatNeverEndsAFrameEndsTheServiceInOrder) {
  testing::TempDir dir;
  const std::string capture = dir.Write("standard-mode.tic", std::string(5000, 'U'));
  testing::Subprocess run(
      WattlarkCommand({"-tty", capture, "-mqtt", kNoBroker, "-device-id", "meter-1"}));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_EQ(status->code, 0) << run.Stderr();
  EXPECT_THAT(run.Stderr(), HasSubstr("level=ERROR msg=\"frame read error\" "
                                      "linky.error=\"no ETX within 4096 bytes\"\n"));
  EXPECT_THAT(run.Stderr(), HasSubstr("level=INFO msg=exiting\n"));
}

TEST(EntryPoint, PasswordInTheBrokerUrlIsNeverLogged) {
  testing::TempDir dir;
  const std::string capture = dir.Write("capture.tic", Capture());
  testing::Subprocess run(WattlarkCommand(
      {"-tty", capture, "-mqtt", "mqtt://homeassistant:Sup3rS3cret@127.0.0.1:9", "-verbose"}));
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
    testing::Subprocess run(WattlarkCommand({"-tty", capture, "-mqtt", kNoBroker}));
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
