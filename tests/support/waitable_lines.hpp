#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_handlers.hpp"
#include "platform/logger.hpp"

namespace wattlark::testing {

// Lines that other threads add and a test waits for, each wait bounded.
class WaitableLines {
 public:
  using Lines = std::vector<std::string>;

  void Add(std::string line) {
    {
      const std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  Lines Get() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits until `ready` holds for the lines, at most `bound`; whether it does.
  bool WaitUntil(const std::function<bool(const Lines&)>& ready,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ready(lines_); });
  }

  // Waits until at least `count` lines hold `text`.
  bool WaitFor(std::string_view text, std::size_t count = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return WaitUntil([&](const Lines& lines) { return CountIn(lines, text) >= count; }, bound);
  }

  std::size_t Count(std::string_view text) const { return CountIn(Get(), text); }

  static std::size_t CountIn(const Lines& lines, std::string_view text) {
    std::size_t count = 0;
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Lines lines_;
};

// A logger at DEBUG whose key=value lines a test can wait for.
class WaitableLog {
 public:
  platform::Logger Logger() const {
    auto lines = lines_;
    return platform::Logger(std::make_shared<platform::TextHandler>(
        [lines](std::string_view line) { lines->Add(std::string(line)); },
        std::make_shared<platform::LevelVar>(platform::Level::kDebug)));
  }

  WaitableLines& Lines() const { return *lines_; }

  bool WaitFor(std::string_view text, std::size_t count = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return lines_->WaitFor(text, count, bound);
  }
  std::size_t Count(std::string_view text) const { return lines_->Count(text); }
  std::string Text() const {
    std::string all;
    for (const auto& line : lines_->Get())
      all += line;
    return all;
  }

 private:
  std::shared_ptr<WaitableLines> lines_ = std::make_shared<WaitableLines>();
};

}  // namespace wattlark::testing
