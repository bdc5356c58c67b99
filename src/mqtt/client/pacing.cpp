#include "mqtt/client/pacing.hpp"

namespace wattlark::mqtt::client {

std::optional<std::chrono::milliseconds> PauseBeforeNextPass(
    const std::optional<EndedConnection>& ended, const ClientSettings& settings) {
  if (!ended) return settings.retryDelay;
  if (ended->cause == ConnectionEnd::Cause::kSendFailed ||
      ended->lasted < settings.sendFailurePause) {
    return settings.sendFailurePause;
  }
  return std::nullopt;
}

}  // namespace wattlark::mqtt::client
