#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

  // How many of `lines` hold `text`.
  static std::size_t CountIn(const Lines& lines, std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [text](const std::string& line) { return line.contains(text); }));
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Lines lines_;
};

}  // namespace wattlark::testing
