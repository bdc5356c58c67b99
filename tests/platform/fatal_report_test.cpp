#include "platform/fatal_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wattlark::platform {
namespace {

// What a thread's body throws, as the report words it.
TEST(FatalReport, NamesWhatFailedAndWhy) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string cause;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"a standard exception", [] { throw std::runtime_error("broken pipe"); }, "broken pipe"},
      {"anything else", [] { throw 42; }, "an exception of unknown type"},
      // Cut, not refused: the line still names the failure.
      {"a long text", [] { throw std::runtime_error(std::string(1000, 'x')); },
       std::string(256, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FatalReport report;
    const std::stop_token woken = report.Token();
    RunReporting(report, "meter reader", c.body);
    ASSERT_TRUE(report.Reported());
    EXPECT_TRUE(woken.stop_requested());
    EXPECT_EQ(report.What(), "meter reader");
    EXPECT_EQ(report.Cause(), c.cause);
  }
}

TEST(FatalReport, BodyThatReturnsReportsNothing) {
  FatalReport report;
  RunReporting(report, "meter reader", [] {});
  EXPECT_FALSE(report.Reported());
  EXPECT_FALSE(report.Token().stop_requested());
  EXPECT_EQ(report.What(), "");
}

// Threads failing together (one's failure the other's cause): the first
// report stands, whole, whichever thread made it.
TEST(FatalReport, KeepsOneWholeReportOfThreadsFailingTogether) {
  FatalReport report;
  std::vector<std::thread> threads;
  for (const char* what : {"mqtt thread", "meter reader", "meter closer", "signal watcher"}) {
    threads.emplace_back([&report, what] {
      RunReporting(report, what,
                   [what] { throw std::runtime_error(std::string(what) + " broke"); });
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(report.Reported());
  EXPECT_EQ(std::string(report.Cause()), std::string(report.What()) + " broke");
}

}  // namespace
}  // namespace wattlark::platform
