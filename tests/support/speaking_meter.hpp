#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "support/pseudo_terminal.hpp"

namespace wattlark::testing {

// A meter that keeps speaking on `line`: `frame` now and then every `every`,
// on a thread of its own, until it goes. A test that runs longer than the
// service's 30 s of meter silence keeps the availability about the broker,
// not about a meter that has nothing to say.
class SpeakingMeter {
 public:
  SpeakingMeter(const PseudoTerminal& line, std::string frame,
                std::chrono::milliseconds every = std::chrono::seconds(1))
      : thread_([&line, frame = std::move(frame), every](const std::stop_token& stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          while (!stop.stop_requested()) {
            if (!line.Write(frame)) return;
            wake.wait_for(lock, stop, every, [] { return false; });
          }
        }) {}

  SpeakingMeter(const SpeakingMeter&) = delete;
  SpeakingMeter& operator=(const SpeakingMeter&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace wattlark::testing
