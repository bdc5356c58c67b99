/*
 * Turns each lost connection into either a takeover with its pause or, when takeover() rejects it,
 * a loss for churn() to count, so takeovers never enter losses_.
 */
#include "mqtt/client/connection_history.hpp"

#include <algorithm>

namespace wattlark::mqtt::client {

using Cause = ConnectionEnd::Cause;

HistoryStep ConnectionHistory::Lost(const LostConnection& lost) {
  HistoryStep step;
  // Reset before takeover() reads the counters: a bare idle close after ten minutes up is then a
  // first sign, not one more takeover of the old run.
  if (lost.lasted >= kRunOver) {
    takeovers_ = 0;
    signs_ = 0;
  }
  if (takeover(lost)) {
    step.takenOver = true;
    step.firstTakeover = ++takeovers_ == 1;
    Duration pause = kFirstBackOff;
    // The third takeover of a run waits 40 s; the sixth reaches 320 s here and is cut to 300 s
    // below.
    for (std::size_t i = 1; i < takeovers_ && pause < kMaxBackOff; ++i)
      pause *= 2;
    step.pause = std::min(pause, kMaxBackOff);
    return step;
  }
  step.churn = churn(lost.now);
  return step;
}

bool ConnectionHistory::takeover(const LostConnection& lost) {
  if (lost.cause == Cause::kTakenOver) return true;
  if (lost.judged) {
    signs_ = 0;
    return false;
  }
  if (lost.cause != Cause::kClosed) return false;
  if (takeovers_ > 0) return true;
  if (!lost.idle) return false;
  if (signs_ > 0 && lost.now - lastSign_ > kRunOver) signs_ = 0;
  lastSign_ = lost.now;
  return ++signs_ >= 2;
}

std::optional<std::size_t> ConnectionHistory::churn(TimePoint now) {
  while (!losses_.empty() && now - losses_.front() >= kChurnWindow)
    losses_.pop_front();
  // A quiet window ends a burst.
  if (losses_.empty()) churnSaid_ = false;
  // Added only after the emptiness check, which would otherwise never end a burst; the fourth loss
  // in the window returns 4.
  losses_.push_back(now);
  if (losses_.size() <= kChurnCount || churnSaid_) return std::nullopt;
  churnSaid_ = true;
  return losses_.size();
}

}  // namespace wattlark::mqtt::client
