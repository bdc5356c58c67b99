#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace wattlark::platform {

// Actions run when the entry point returns normally, last scheduled first.
// Start-up failures end the process without running them.
class ExitActions {
 public:
  void Schedule(std::function<void()> action) { actions_.push_back(std::move(action)); }

  void RunAll() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace wattlark::platform
