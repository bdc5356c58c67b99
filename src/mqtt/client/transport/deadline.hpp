#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace wattlark::mqtt::transport {

// Bounds a whole connection attempt. When the time comes, it runs the abort
// action that the connector set for the stage under way (cancel the resolver,
// close the socket), so the pending operation completes with an error that
// StageError then reports as the timeout.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Sets the abort action for the stage under way and returns the previous
  // one, for a nested stage to put back.
  std::function<void()> OnExpiry(std::function<void()> abort) {
    return std::exchange(state_->abort, std::move(abort));
  }
  bool Passed() const { return state_->passed; }
  // Passed, or its time has come and the timer has not run yet: for a stage
  // that completes without waiting, so the timer never gets the chance.
  bool Due() const { return Passed() || timer_.expiry() <= std::chrono::steady_clock::now(); }

  // "stage: i/o timeout" (wrapping kTimeout) when the deadline ended the
  // stage, otherwise "stage: reason".
  Error StageError(std::string_view stage, const boost::system::error_code& ec) const;
  // The timeout error for a stage that completed too late.
  Error TimeoutError(std::string_view stage) const;

 private:
  struct State {
    bool passed = false;
    std::function<void()> abort;
  };
  // Shared with the timer's handler, which may run after this object is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  boost::asio::steady_timer timer_;
};

}  // namespace wattlark::mqtt::transport
