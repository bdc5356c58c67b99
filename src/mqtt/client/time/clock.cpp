/*
 * Takes the time from the source when one is set, else from the steady clock.
 */
#include "mqtt/client/time/clock.hpp"

namespace wattlark::mqtt::client {

TimePoint Clock::Now() const {
  if (source_) return source_->Now();
  return std::chrono::steady_clock::now();
}

}  // namespace wattlark::mqtt::client
