#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_handlers.hpp"
#include "platform/logger.hpp"

namespace wattlark::testing {

// Collects the lines a logger writes, for tests. Thread-safe.
class CapturedLog {
 public:
  platform::LineSink Sink() {
    return [state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    };
  }

  platform::Logger TextLogger(platform::Level level) {
    return platform::Logger(std::make_shared<platform::TextHandler>(
        Sink(), std::make_shared<platform::LevelVar>(level)));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

  std::string Text() const {
    std::string all;
    for (const auto& line : Lines())
      all += line;
    return all;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace wattlark::testing
