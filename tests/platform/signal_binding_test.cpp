#include "platform/signal_binding.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/exit_actions.hpp"

namespace wattlark::platform {
namespace {

// Waits, bounded, until the token is cancelled.
bool WaitForStop(const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, std::chrono::seconds(5), [] { return false; });
  return token.stop_requested();
}

// Signals are process-wide, so every case runs in a forked child (a death
// test) where no other test's threads exist.
TEST(SignalBinding, FirstSignalCancelsLaterOnesAreAbsorbed) {
  EXPECT_EXIT(
      {
        FatalReport fatal;
        auto binding = SignalBinding::Bind(fatal);
        if (!binding) std::_Exit(10);
        const auto context = binding->Context();
        if (context.stop_requested()) std::_Exit(11);
        ::kill(::getpid(), SIGTERM);
        if (!WaitForStop(context)) std::_Exit(12);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        binding->Release();  // the absorbed signals must not fire now
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalBinding, ReleaseRestoresTheDefaultEffect) {
  EXPECT_EXIT(
      {
        FatalReport fatal;
        auto binding = SignalBinding::Bind(fatal);
        if (!binding) std::_Exit(10);
        binding->Release();
        ::kill(::getpid(), SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(ExitActions, RunLastScheduledFirst) {
  std::string order;
  ExitActions actions;
  actions.Schedule([&] { order += "release;"; });
  actions.Schedule([&] { order += "disconnect;"; });
  actions.RunAll();
  EXPECT_EQ(order, "disconnect;release;");
}

}  // namespace
}  // namespace wattlark::platform
