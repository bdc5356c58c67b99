#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace wattlark::platform {

// How a thread that mostly waits shows another one that it is not stuck: its
// loop marks every turn, and turns at least every IdlePeriod() even when it has
// nothing to do, so a count that stops moving means a thread that stopped.
class LoopTurns {
 public:
  explicit LoopTurns(std::chrono::milliseconds idlePeriod) : idlePeriod_(idlePeriod) {}

  // Any thread.
  void Mark() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

  std::chrono::milliseconds IdlePeriod() const { return idlePeriod_; }

 private:
  const std::chrono::milliseconds idlePeriod_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace wattlark::platform
