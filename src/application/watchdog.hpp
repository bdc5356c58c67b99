#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/logger.hpp"
#include "platform/loop_turns.hpp"

namespace wattlark::application {

// What the service tells the service manager (systemd with Type=notify):
// READY=1 once it runs, STOPPING=1 at the orderly stop, and, while the
// manager watches it, WATCHDOG=1 at half the manager's timeout, but only when
// each thread showed since the last ping that it still turns: the MQTT
// thread ran a task posted to its event loop, and the meter reader's loop
// marked a turn. A thread that is stuck withholds the ping, and the manager
// ends and restarts the service once its timeout has passed. The run loop
// drives it from the main thread, whose own turns show in the calls to Check.
//
// Without a service manager nothing is ever sent, no task is posted and the
// meter's wait never wakes for it. A message that cannot be sent is said once
// (WARN "service manager notification error") and is never fatal. A thread
// that has not turned at two looks in a row (kRecheck apart) is said once a
// stall (WARN "watchdog ping withheld", with the threads that did not turn:
// "mqtt", "meter" or "meter,mqtt"), and so is the stall's end (INFO "watchdog
// ping resumed").
class Watchdog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  // Sends one message ("READY=1") to the service manager.
  using Notify = std::function<std::optional<Error>(std::string_view state)>;
  // Runs a task on the MQTT thread when its event loop comes to it.
  using PostToMqtt = std::function<void(std::function<void()>)>;

  // While a thread holds the ping back, how soon it is looked at again.
  static constexpr std::chrono::seconds kRecheck{1};
  // How often the meter's wait wakes on a silent line: often enough that it
  // turns several times between two pings, and no oftener than it must.
  static constexpr std::chrono::seconds kLongestIdle{5};
  // A longer timeout from the service manager is taken as this one.
  static constexpr std::chrono::hours kLongestTimeout{1};

  // `notify` empty: no service manager, nothing is sent. `timeout` empty: the
  // manager does not watch; otherwise the first task is posted now.
  Watchdog(platform::Logger logger, Notify notify, std::optional<Duration> timeout,
           PostToMqtt postToMqtt, TimePoint now);

  // With the service manager of the environment ($NOTIFY_SOCKET,
  // $WATCHDOG_USEC, $WATCHDOG_PID). A variable that cannot be used is said
  // (WARN "service manager notification error") and leaves the service
  // without what it would have given.
  static Watchdog FromEnvironment(platform::Logger logger, PostToMqtt postToMqtt, TimePoint now);

  // What the meter reader marks its turns in (linky::New), or nullptr when
  // nobody watches them.
  std::shared_ptr<platform::LoopTurns> MeterTurns() const { return meterTurns_; }

  void Ready() { send("READY=1"); }
  void Stopping() { send("STOPPING=1"); }

  // When Check must run next: TimePoint::max() when nobody watches.
  TimePoint NextCheck() const { return due_; }
  // Pings when one is due and every thread turned since the last one.
  void Check(TimePoint now);

 private:
  void send(std::string_view state);
  void postHeartbeat();

  platform::Logger logger_;
  Notify notify_;
  std::optional<Duration> timeout_;
  PostToMqtt postToMqtt_;
  std::shared_ptr<platform::LoopTurns> meterTurns_;
  // The MQTT thread writes the number of the last heartbeat it ran.
  std::shared_ptr<std::atomic<std::uint64_t>> answered_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t posted_ = 0;
  std::uint64_t meterTurnsSeen_ = 0;
  TimePoint due_ = TimePoint::max();
  int withheld_ = 0;  // looks in a row that found a thread that had not turned
  bool sendFailed_ = false;
};

}  // namespace wattlark::application
