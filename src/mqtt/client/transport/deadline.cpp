#include "mqtt/client/transport/deadline.hpp"

#include <string>

#include "mqtt/client/transport/io_error.hpp"
#include "mqtt/client/transport/transport.hpp"

namespace wattlark::mqtt::client::transport {

Deadline::Deadline(const boost::asio::any_io_executor& executor, client::TimePoint at,
                   client::Clock clock)
    : timer_(executor, std::move(clock)) {
  timer_.ExpiresAt(at);
  timer_.OnExpiry([state = state_] {
    if (state->passed) return;
    state->passed = true;
    if (state->abort) state->abort();
  });
}

// timer_.cancel() throws only when the reactor fails to cancel; the process then ends
// (std::terminate), as a destructor cannot report it.
// NOLINTNEXTLINE(bugprone-exception-escape)
Deadline::~Deadline() {
  // The attempt is over: whatever the abort action refers to is going away.
  state_->abort = nullptr;
  timer_.Cancel();
}

Error Deadline::StageError(std::string_view stage, const boost::system::error_code& ec) const {
  if (Passed()) return TimeoutError(stage);
  return Error(std::string(stage) + ": " + Reason(ec));
}

Error Deadline::TimeoutError(std::string_view stage) const {
  return Error::Wrap(std::string(stage) + ": ", kTimeout);
}

}  // namespace wattlark::mqtt::client::transport
