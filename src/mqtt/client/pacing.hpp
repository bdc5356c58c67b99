#pragma once

#include <chrono>
#include <optional>

#include "mqtt/client/client_settings.hpp"
#include "mqtt/client/connection.hpp"

namespace wattlark::mqtt::client {

// An established connection that has ended.
struct EndedConnection {
  ConnectionEnd::Cause cause;
  std::chrono::steady_clock::duration lasted;
};

// How long the connection cycle waits before its next pass over the server
// list, given how the last pass ended: nothing means at once.
// - No connection came up: settings.retryDelay.
// - The broker gave the connection's session to another client with the same
//   client identifier (DISCONNECT 0x8E): settings.retryDelay, so that two
//   services that share a device id do not take each other over in a loop.
// - A connection ended after a write to it failed, or within
//   settings.sendFailurePause of coming up: settings.sendFailurePause, since a
//   write that failed may fail again at once, and a broker that drops every
//   connection as soon as it is up (or on the message at the head of the
//   queue) must not turn the cycle into a busy loop.
// - Any other end: at once.
std::optional<std::chrono::milliseconds> PauseBeforeNextPass(
    const std::optional<EndedConnection>& ended, const ClientSettings& settings);

}  // namespace wattlark::mqtt::client
