#include "platform/service_notifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/notify_listener.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::platform {
namespace {

TEST(ServiceNotifier, EachMessageReachesTheManagerAsOneDatagram) {
  testing::TempDir directory;
  const std::string abstract = "@wattlark-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {directory.Path("notify"), abstract}) {
    SCOPED_TRACE(address);
    testing::NotifyListener manager(address);
    ASSERT_TRUE(manager.Bound());
    auto notifier = ServiceNotifier::Open(address);
    ASSERT_TRUE(notifier) << notifier.error().Text();
    ASSERT_TRUE(notifier->has_value());
    for (const char* state : {"READY=1", "WATCHDOG=1", "STOPPING=1"}) {
      EXPECT_FALSE((*notifier)->Send(state).has_value());
      EXPECT_EQ(manager.Receive(), state);
    }
  }
}

TEST(ServiceNotifier, AManagerThatIsGoneIsAnErrorNamingTheSocket) {
  testing::TempDir directory;
  const std::string address = directory.Path("notify");
  auto notifier = ServiceNotifier::Open(address);
  ASSERT_TRUE(notifier && notifier->has_value());
  const auto error = (*notifier)->Send("WATCHDOG=1");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(), "notify " + address + ": no such file or directory");
}

TEST(ServiceNotifier, AnAddressThatNamesNoSocket) {
  const auto none = ServiceNotifier::Open("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"run/notify",
       R"(NOTIFY_SOCKET "run/notify": not an absolute path nor an abstract socket name)"},
      {"vsock:2:1234",
       R"(NOTIFY_SOCKET "vsock:2:1234": not an absolute path nor an abstract socket name)"},
      {"/" + std::string(107, 'a'),
       R"(NOTIFY_SOCKET ")" + ("/" + std::string(107, 'a')) + R"(": too long)"},
  };
  for (const auto& [address, text] : cases) {
    const auto opened = ServiceNotifier::Open(address);
    ASSERT_FALSE(opened) << address;
    EXPECT_EQ(opened.error().Text(), text);
  }
  // The longest path that fits, and an abstract name one byte longer (it needs no final zero).
  EXPECT_TRUE(ServiceNotifier::Open("/" + std::string(106, 'a')));
  EXPECT_TRUE(ServiceNotifier::Open("@" + std::string(107, 'a')));
}

TEST(WatchdogTimeout, ReadAsTheServiceManagerDocumentsIt) {
  using std::chrono::microseconds;
  const pid_t self = 4242;
  const struct {
    std::optional<std::string_view> usec;
    std::optional<std::string_view> pid;
    std::optional<microseconds> timeout;  // when read
    std::string error;                    // otherwise
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, "4242", std::nullopt, ""},
      {"30000000", std::nullopt, microseconds(30'000'000), ""},
      {"30000000", "4242", microseconds(30'000'000), ""},
      {"30000000", "1", std::nullopt, ""},  // meant for another process
      {"0", std::nullopt, std::nullopt,
       R"(WATCHDOG_USEC "0": not a positive number of microseconds)"},
      {"", std::nullopt, std::nullopt,
       R"(WATCHDOG_USEC "": not a positive number of microseconds)"},
      {"-5", std::nullopt, std::nullopt,
       R"(WATCHDOG_USEC "-5": not a positive number of microseconds)"},
      {"30s", std::nullopt, std::nullopt,
       R"(WATCHDOG_USEC "30s": not a positive number of microseconds)"},
      {"99999999999999999999", std::nullopt, std::nullopt,
       R"(WATCHDOG_USEC "99999999999999999999": not a positive number of microseconds)"},
      {"30000000", "me", std::nullopt, R"(WATCHDOG_PID "me": not a process id)"},
      {"30000000", "0", std::nullopt, R"(WATCHDOG_PID "0": not a process id)"},
  };
  for (const auto& [usec, pid, timeout, error] : cases) {
    SCOPED_TRACE(std::string(usec.value_or("(unset)")) + " " +
                 std::string(pid.value_or("(unset)")));
    const auto read = WatchdogTimeout(usec, pid, self);
    if (error.empty()) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, timeout);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Text(), error);
    }
  }
}

}  // namespace
}  // namespace wattlark::platform
