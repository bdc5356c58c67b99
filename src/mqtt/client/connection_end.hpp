#pragma once

#include <optional>

#include "mqtt/client/packet/types.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// How an established connection ended.
struct ConnectionEnd {
  enum class Cause {
    kLost,        // the broker, the network or the keep-alive ended it
    kSendFailed,  // a write to it failed
    kOrderly,     // we drained it and sent DISCONNECT
    kTakenOver,   // the broker gave its session to another connection with our
                  // client identifier (DISCONNECT 0x8E)
  };
  Cause cause = Cause::kLost;
  Error error;
};

// Why a connection could not be opened.
struct OpenFailure {
  // The whole text of a connection error.
  Error error;
  // The reason code of a CONNACK that refused the connection.
  std::optional<ReasonCode> refusal{};
};

}  // namespace wattlark::mqtt::client
