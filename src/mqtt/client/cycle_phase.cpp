/*
 * Decides what the reconnect cycle does next: try a server, keep a connection, pause or stop.
 * Advance picks the handler by phase first and by event second, and returns the next phase with
 * flags for the work the caller has to do. A stop request that cannot take effect at once is
 * remembered in the phase, as stopAsked while connecting and as draining once connected, and is
 * honoured when the attempt or the connection ends.
 */
#include "mqtt/client/cycle_phase.hpp"

#include <algorithm>

#include "mqtt/client/packet/overloaded.hpp"

namespace wattlark::mqtt::client {

namespace {

using Cause = ConnectionEnd::Cause;

// The phase after an established connection ended at `now`.
CyclePhase afterConnection(const cycle::Connected& connected,
                           const cycle_event::ConnectionEnded& ended, const CyclePacing& pacing) {
  // Draining means a stop was asked for, so the cycle ends here whatever the cause, and no pause
  // is worked out.
  if (connected.draining) return cycle::Stopped{};
  Duration pause{0};
  // With a sendFailurePause of 5 s, a connection that lasted 3 s leads to a 5 s pause, while one
  // that lasted exactly 5 s and had no failed write leads to none.
  if (ended.cause == Cause::kSendFailed || ended.now - connected.since < pacing.sendFailurePause) {
    pause = pacing.sendFailurePause;
  }
  // Another client with our identifier: taking its session back at once
  // would only start a tug of war.
  if (ended.pauseAtLeast) pause = std::max(pause, *ended.pauseAtLeast);
  // The pause counts from the end of the connection. Both ways on lead to server 0, since a new
  // Connecting starts with the default index.
  if (pause > Duration::zero()) return cycle::Pausing{ended.now + pause};
  return cycle::Connecting{};
}

}  // namespace

CycleStep Advance(const CyclePhase& current, const CycleEvent& happened,
                  const CyclePacing& pacing) {
  const auto stay = [&] { return CycleStep{current}; };
  return std::visit(
      Overloaded{
          [&](const cycle::Stopped&) { return stay(); },
          [&](const cycle::Connecting& connecting) {
            return std::visit(
                Overloaded{
                    [&](const cycle_event::StopAsked&) {
                      // A repeated stop changes nothing, so abandonLookups is raised once per
                      // attempt.
                      if (connecting.stopAsked) return stay();
                      return CycleStep{cycle::Connecting{connecting.server, true}, false, true};
                    },
                    [&](const cycle_event::AttemptFailed& failed) {
                      if (connecting.stopAsked) return CycleStep{cycle::Stopped{}};
                      // With three servers, failures at index 0 and 1 move on to 1 and 2 without a
                      // pause; a failure at 2 ends the pass and waits for retryDelay.
                      if (connecting.server + 1 < pacing.servers) {
                        return CycleStep{cycle::Connecting{connecting.server + 1}};
                      }
                      return CycleStep{cycle::Pausing{failed.now + pacing.retryDelay}};
                    },
                    [&](const cycle_event::Established& up) {
                      // The stop is passed on twice: in the phase, so that afterConnection ends
                      // the cycle later, and as the drain flag, so that the caller starts the
                      // orderly end now.
                      return CycleStep{
                          cycle::Connected{up.connection, up.now, connecting.stopAsked},
                          connecting.stopAsked};
                    },
                    [&](const auto&) { return stay(); },
                },
                happened);
          },
          [&](const cycle::Connected& connected) {
            return std::visit(Overloaded{
                                  [&](const cycle_event::StopAsked&) {
                                    if (connected.draining) return stay();
                                    // The copy keeps the connection and its start time; only the
                                    // draining mark changes.
                                    auto draining = connected;
                                    draining.draining = true;
                                    return CycleStep{draining, true};
                                  },
                                  [&](const cycle_event::ConnectionEnded& ended) {
                                    return CycleStep{afterConnection(connected, ended, pacing)};
                                  },
                                  [&](const auto&) { return stay(); },
                              },
                              happened);
          },
          [&](const cycle::Pausing&) {
            return std::visit(
                Overloaded{
                    [&](const cycle_event::StopAsked&) {
                      return CycleStep{cycle::Stopped{}, false, false, true};
                    },
                    [&](const cycle_event::PauseOver&) { return CycleStep{cycle::Connecting{}}; },
                    [&](const auto&) { return stay(); },
                },
                happened);
          },
      },
      current);
}

}  // namespace wattlark::mqtt::client
