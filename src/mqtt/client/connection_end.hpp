#pragma once

#include <optional>

#include "mqtt/client/packet/types.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// How an established connection ended.
struct ConnectionEnd {
  enum class Cause {
    kLost,        // the broker (with a DISCONNECT), the network or the keep-alive ended it
    kClosed,      // the broker closed the stream without a DISCONNECT
    kSendFailed,  // a write to it failed
    kOrderly,     // we drained it and sent DISCONNECT
    kTakenOver,   // the broker gave its session to another connection with our
                  // client identifier (DISCONNECT 0x8E)
  };
  Cause cause = Cause::kLost;
  Error error;
  // The end was counted as the broker refusing the message that went alone
  // (Session's refusal rule): a verdict on that message, not on the
  // connection.
  bool judged = false;
  // Nothing of ours was awaiting the broker's acknowledgement at the end.
  bool idle = true;
};

// Why a connection could not be opened.
struct OpenFailure {
  // The whole text of a connection error.
  Error error;
  // The reason code of a CONNACK that refused the connection.
  std::optional<ReasonCode> refusal{};
};

}  // namespace wattlark::mqtt::client
