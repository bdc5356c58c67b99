// The built wattlark binary under a service manager that watches it, as
// systemd runs it with Type=notify and WatchdogSec=.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "support/notify_listener.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/service.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace wattlark {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using namespace std::chrono_literals;
using testing::kNoBroker;
using testing::WattlarkCommand;

// A meter that says nothing for the whole run: only the reader's own wake-ups
// show that its thread still turns.
TEST(ServiceManager, ReadyThenPingsWhileTheMeterIsSilentThenStopping) {
  testing::TempDir dir;
  const std::string socket = dir.Path("notify");
  testing::NotifyListener manager(socket);
  ASSERT_TRUE(manager.Bound());
  testing::PseudoTerminal meter;
  ASSERT_TRUE(meter.Ok());
  // 3 s: a ping every 1.5 s, the meter's wait waking every 0.5 s.
  testing::Subprocess run(WattlarkCommand({"-tty", meter.SlavePath(), "-mqtt", kNoBroker}),
                          {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "3000000"}});
  ASSERT_TRUE(run.Started());

  EXPECT_THAT(manager.Receive(), Optional(std::string("READY=1"))) << run.Stderr();
  for (int ping = 0; ping < 4; ++ping) {
    EXPECT_THAT(manager.Receive(), Optional(std::string("WATCHDOG=1"))) << run.Stderr();
  }
  run.Signal(SIGTERM);
  EXPECT_THAT(manager.Receive(), Optional(std::string("STOPPING=1"))) << run.Stderr();
  const auto status = run.Wait(20s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("watchdog ping withheld")));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("service manager notification error")));
}

// A service manager that cannot be reached, or named wrongly, costs the
// service nothing but one line.
TEST(ServiceManager, ANotificationSocketThatCannotServeIsSaidOnce) {
  testing::TempDir dir;
  const struct {
    std::string socket;
    std::string error;
  } cases[] = {
      {"run/notify", "NOTIFY_SOCKET \\\"run/notify\\\": not an absolute path"},
      {dir.Path("nobody-listens"),
       "state=\"READY=1\" error=\"notify " + dir.Path("nobody-listens") + ": no such file"},
  };
  for (const auto& [socket, error] : cases) {
    SCOPED_TRACE(socket);
    testing::PseudoTerminal meter;
    ASSERT_TRUE(meter.Ok());
    testing::Subprocess run(WattlarkCommand({"-tty", meter.SlavePath(), "-mqtt", kNoBroker}),
                            {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "1000000"}});
    ASSERT_TRUE(run.WaitForStderrText(error, 10s)) << run.Stderr();
    run.Signal(SIGTERM);
    const auto status = run.Wait(20s);
    ASSERT_TRUE(status) << run.Stderr();
    EXPECT_EQ(status->code, 0) << run.Stderr();
    EXPECT_THAT(run.Stderr(), HasSubstr("msg=exiting")) << "an orderly stop";
  }
}

}  // namespace
}  // namespace wattlark
