#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_handlers.hpp"
#include "platform/logger.hpp"
#include "support/waitable_lines.hpp"

namespace wattlark::testing {

// Everything after "time=... " of a text line, so that expectations need no clock.
inline std::string AfterTime(std::string_view line) {
  return std::string(line.substr(line.find(' ') + 1));
}

// Collects the lines a logger writes, for tests: any thread may write them,
// and a test may read them or wait for one, each wait bounded.
class CapturedLog {
 public:
  // Where a handler writes its lines.
  platform::LineSink Sink() const {
    return [lines = lines_](std::string_view line) { lines->Add(std::string(line)); };
  }

  // A text logger writing here, at DEBUG unless told otherwise, so that
  // every event of the code under test shows.
  platform::Logger Logger(platform::Level level = platform::Level::kDebug) const {
    return platform::Logger(std::make_shared<platform::TextHandler>(
        Sink(), std::make_shared<platform::LevelVar>(level)));
  }

  std::vector<std::string> Lines() const { return lines_->Get(); }

  // The lines, each without its time (see AfterTime).
  std::vector<std::string> LinesAfterTime() const {
    std::vector<std::string> lines;
    for (const auto& line : Lines())
      lines.push_back(AfterTime(line));
    return lines;
  }

  std::string Text() const {
    std::string all;
    for (const auto& line : Lines())
      all += line;
    return all;
  }

  // Waits until at least `count` lines hold `text`; whether they do.
  bool WaitFor(std::string_view text, std::size_t count = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return lines_->WaitFor(text, count, bound);
  }

  // How many lines hold `text`.
  std::size_t Count(std::string_view text) const { return lines_->Count(text); }

 private:
  // Shared with the sinks, which may outlive the test's copy.
  std::shared_ptr<WaitableLines> lines_ = std::make_shared<WaitableLines>();
};

}  // namespace wattlark::testing
