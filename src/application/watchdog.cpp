#include "application/watchdog.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/service_notifier.hpp"

namespace wattlark::application {

using platform::Attr;

Watchdog::Watchdog(platform::Logger logger, Notify notify, std::optional<Duration> timeout,
                   PostToMqtt postToMqtt, TimePoint now)
    : logger_(std::move(logger)),
      notify_(std::move(notify)),
      timeout_(notify_ ? timeout : std::nullopt),
      postToMqtt_(std::move(postToMqtt)) {
  if (!timeout_) return;
  // Pings go at half the timeout; the meter turns several times in between,
  // and at least 10 times a second is never asked of it.
  const auto idle =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*timeout_ / 6),
                 std::chrono::milliseconds(100), std::chrono::milliseconds(kLongestIdle));
  meterTurns_ = std::make_shared<platform::LoopTurns>(idle);
  due_ = now + *timeout_ / 2;
  postHeartbeat();
}

Watchdog Watchdog::FromEnvironment(platform::Logger logger, PostToMqtt postToMqtt, TimePoint now) {
  const auto warn = [&logger](const Error& error) {
    logger.Warn("service manager notification error", {Attr::Err(error)});
  };
  Notify notify;
  auto notifier = platform::ServiceNotifier::FromEnvironment();
  if (!notifier) {
    warn(notifier.error());
  } else if (*notifier) {
    notify = [sender = std::move(**notifier)](std::string_view state) {
      return sender.Send(state);
    };
  }
  std::optional<Duration> timeout;
  if (notify) {
    auto watched = platform::WatchdogTimeoutFromEnvironment();
    if (!watched) {
      warn(watched.error());
    } else if (*watched) {
      // Pinging more often than asked is always right, and a timeout of months
      // would overflow the clock's time points.
      timeout = std::min(**watched, std::chrono::microseconds(kLongestTimeout));
    }
  }
  return Watchdog(std::move(logger), std::move(notify), timeout, std::move(postToMqtt), now);
}

void Watchdog::send(std::string_view state) {
  if (!notify_) return;
  const auto error = notify_(state);
  if (!error || sendFailed_) return;
  sendFailed_ = true;
  logger_.Warn("service manager notification error",
               {Attr::Text("state", state), Attr::Err(*error)});
}

void Watchdog::postHeartbeat() {
  const std::uint64_t number = ++posted_;
  postToMqtt_([answered = answered_, number] { answered->store(number); });
}

void Watchdog::Check(TimePoint now) {
  if (now < due_) return;
  const bool mqttTurned = answered_->load() == posted_;
  const std::uint64_t meterTurns = meterTurns_->Count();
  const bool meterTurned = meterTurns != meterTurnsSeen_;
  if (!mqttTurned || !meterTurned) {
    // The first look may come just after the whole process was stopped or
    // suspended, before the other threads had their turn: only a thread that
    // has not turned by the next look is said to be stuck.
    if (++withheld_ == 2) {
      const char* stuck = !mqttTurned ? (!meterTurned ? "meter,mqtt" : "mqtt") : "meter";
      logger_.Warn("watchdog ping withheld", {Attr::Text("stuck", stuck)});
    }
    due_ = now + kRecheck;
    return;
  }
  if (withheld_ >= 2) logger_.Info("watchdog ping resumed");
  withheld_ = 0;
  send("WATCHDOG=1");
  meterTurnsSeen_ = meterTurns;
  due_ = now + *timeout_ / 2;
  postHeartbeat();
}

}  // namespace wattlark::application
