#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "mqtt/client/time/timer.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client::transport {

// Bounds a whole connection attempt. When the time comes, it runs the abort
// action that the connector set for the stage under way (give up a lookup,
// close the socket), so the pending operation completes with an error that
// StageError then reports as the timeout. Stages set that action with an
// AbortOnExpiry.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, client::TimePoint at,
           client::Clock clock = {});
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Passed() const { return state_->passed; }
  // Passed, or its time has come and the timer has not run yet: for a stage
  // that completes without waiting, so the timer never gets the chance.
  bool Due() const { return Passed() || timer_.Expiry() <= timer_.GetClock().Now(); }

  // "stage: i/o timeout" (wrapping kTimeout) when the deadline ended the
  // stage, otherwise "stage: reason".
  Error StageError(std::string_view stage, const boost::system::error_code& ec) const;
  // The timeout error for a stage that completed too late.
  Error TimeoutError(std::string_view stage) const;

 private:
  friend class AbortOnExpiry;
  // Sets the abort action and returns the previous one.
  std::function<void()> exchangeAbort(std::function<void()> abort) {
    return std::exchange(state_->abort, std::move(abort));
  }

  struct State {
    bool passed = false;
    std::function<void()> abort;
  };
  // Shared with the timer's handler, which may run after this object is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  client::Timer timer_;
};

// The deadline's abort action for as long as a stage runs. At the end of its
// scope the action of the stage around it comes back (a name lookup inside a
// proxy handshake returns the deadline to closing the proxy connection), so
// no action outlives the objects it refers to: declare the guard after them.
class [[nodiscard]] AbortOnExpiry {
 public:
  AbortOnExpiry(Deadline& deadline, std::function<void()> abort)
      : deadline_(deadline), outer_(deadline.exchangeAbort(std::move(abort))) {}
  ~AbortOnExpiry() { deadline_.exchangeAbort(std::move(outer_)); }
  AbortOnExpiry(const AbortOnExpiry&) = delete;
  AbortOnExpiry& operator=(const AbortOnExpiry&) = delete;

 private:
  Deadline& deadline_;
  std::function<void()> outer_;
};

}  // namespace wattlark::mqtt::client::transport
