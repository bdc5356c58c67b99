#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace wattlark::testing {

// A stop token that is cancelled once `timeout` has passed: it bounds a test's
// wait on anything that waits on a std::stop_token (such as Receiver::Receive).
class WaitBound {
 public:
  explicit WaitBound(std::chrono::milliseconds timeout)
      : timer_([this, timeout](const std::stop_token& destroyed) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          never.wait_for(lock, destroyed, timeout, [] { return false; });
          if (!destroyed.stop_requested()) expired_.request_stop();
        }) {}

  std::stop_token Token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;  // declared first: it outlives the timer thread
  std::jthread timer_;
};

}  // namespace wattlark::testing
