#pragma once

#include "mqtt/client/packet/types.hpp"

namespace wattlark::mqtt::client {

// Whether a DISCONNECT from the broker, with a message of ours awaiting its
// acknowledgement, is the broker's refusal of that message (see Session's
// refusal rule). Only codes that speak of what a message carries count: its
// topic, payload, size, QoS or retain flag, the right to publish it, or a
// packet the broker could not take, which on a connection where the message
// goes alone is that message. Codes about the server, the connection, the
// session, rates and quotas say nothing about the message: a broker that
// sends them after every CONNACK must not cost good values. A code outside
// the standard's table says nothing we can read either.
constexpr bool DisconnectRefusesMessage(ReasonCode reason) {
  switch (reason) {
    case ReasonCode::kMalformedPacket:       // 0x81: a packet we sent does not parse for it
    case ReasonCode::kProtocolError:         // 0x82: a packet we sent breaks its rules
    case ReasonCode::kNotAuthorized:         // 0x87: not allowed to publish there
    case ReasonCode::kTopicNameInvalid:      // 0x90
    case ReasonCode::kPacketTooLarge:        // 0x95
    case ReasonCode::kPayloadFormatInvalid:  // 0x99
    case ReasonCode::kRetainNotSupported:    // 0x9A
    case ReasonCode::kQoSNotSupported:       // 0x9B
      return true;
    case ReasonCode::kSuccess:                              // 0x00 normal disconnection
    case ReasonCode::kDisconnectWithWillMessage:            // 0x04 a client's code
    case ReasonCode::kUnspecifiedError:                     // 0x80 says nothing
    case ReasonCode::kImplementationSpecificError:          // 0x83 says nothing we can read
    case ReasonCode::kServerBusy:                           // 0x89
    case ReasonCode::kServerShuttingDown:                   // 0x8B
    case ReasonCode::kKeepAliveTimeout:                     // 0x8D
    case ReasonCode::kSessionTakenOver:                     // 0x8E another client, our identifier
    case ReasonCode::kTopicFilterInvalid:                   // 0x8F subscriptions: we have none
    case ReasonCode::kReceiveMaximumExceeded:               // 0x93 how many, not which
    case ReasonCode::kTopicAliasInvalid:                    // 0x94 we send no alias
    case ReasonCode::kMessageRateTooHigh:                   // 0x96 how fast, not which
    case ReasonCode::kQuotaExceeded:                        // 0x97 how much, not which
    case ReasonCode::kAdministrativeAction:                 // 0x98
    case ReasonCode::kUseAnotherServer:                     // 0x9C
    case ReasonCode::kServerMoved:                          // 0x9D
    case ReasonCode::kSharedSubscriptionsNotSupported:      // 0x9E
    case ReasonCode::kConnectionRateExceeded:               // 0x9F
    case ReasonCode::kMaximumConnectTime:                   // 0xA0
    case ReasonCode::kSubscriptionIdentifiersNotSupported:  // 0xA1
    case ReasonCode::kWildcardSubscriptionsNotSupported:    // 0xA2
    default:
      return false;
  }
}

}  // namespace wattlark::mqtt::client
