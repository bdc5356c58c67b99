#include "mqtt/client/pacing.hpp"

namespace wattlark::mqtt::client {

std::optional<std::chrono::milliseconds> PauseBeforeNextPass(
    const std::optional<EndedConnection>& ended, const ClientSettings& settings) {
  // Another client with our identifier: taking its session back at once
  // would only start a tug of war.
  if (!ended || ended->cause == ConnectionEnd::Cause::kTakenOver) return settings.retryDelay;
  if (ended->cause == ConnectionEnd::Cause::kSendFailed ||
      ended->lasted < settings.sendFailurePause) {
    return settings.sendFailurePause;
  }
  return std::nullopt;
}

}  // namespace wattlark::mqtt::client
