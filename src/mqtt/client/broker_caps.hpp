#pragma once

#include <optional>

#include "mqtt/client/packet/packets.hpp"
#include "mqtt/client/packet/types.hpp"

namespace wattlark::mqtt::client {

// What the broker takes, as far as the cycle knows: from the last CONNACK
// that accepted a connection, or from one that refused the will for its QoS
// or its retain flag. A broker tells its Maximum QoS only in a CONNACK, so
// the next CONNECT's will follows what the last one said.
struct BrokerCaps {
  QoS maximumQos = QoS::kExactlyOnce;
  bool retainAvailable = true;
  // Refused even at QoS 0 and not retained: every CONNECT goes without one.
  bool willRefused = false;
  bool operator==(const BrokerCaps&) const = default;
};

// The will for the next CONNECT: `will` at the broker's Maximum QoS when
// that is lower, not retained where the broker keeps nothing; none once the
// broker refused even that.
std::optional<Will> WillFor(const std::optional<Will>& will, const BrokerCaps& caps);

// After a CONNACK that refused a CONNECT carrying `sent`: the caps to try the
// next attempt with, at once. 0x9B (QoS not supported) means a Maximum QoS
// below the will's, so 0; 0x9A (retain not supported), no retained
// messages. A will already as low as that, refused again, goes altogether.
// Nothing for a refusal that is not about the will.
std::optional<BrokerCaps> AfterWillRefusal(const BrokerCaps& caps, const Will& sent,
                                           ReasonCode refusal);

}  // namespace wattlark::mqtt::client
