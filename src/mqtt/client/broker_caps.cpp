/*
 * Fits the will to what the broker takes: a refusal lowers one cap at a time, and the next
 * CONNECT's will is cut down to those caps.
 */
#include "mqtt/client/broker_caps.hpp"

#include <algorithm>

namespace wattlark::mqtt::client {

std::optional<Will> WillFor(const std::optional<Will>& will, const BrokerCaps& caps) {
  if (!will || caps.willRefused) return std::nullopt;
  Will fitted = *will;
  fitted.qos = std::min(fitted.qos, caps.maximumQos);
  fitted.retain = fitted.retain && caps.retainAvailable;
  return fitted;
}

std::optional<BrokerCaps> AfterWillRefusal(const BrokerCaps& caps, const Will& sent,
                                           ReasonCode refusal) {
  BrokerCaps next = caps;
  switch (refusal) {
    case ReasonCode::kQoSNotSupported:
      // A will already sent at QoS 0 cannot go lower, so it is given up; one sent at QoS 1 or 2 is
      // tried at 0 next.
      if (sent.qos == QoS::kAtMostOnce) {
        next.willRefused = true;
      } else {
        next.maximumQos = QoS::kAtMostOnce;
      }
      return next;
    case ReasonCode::kRetainNotSupported:
      if (!sent.retain) {
        next.willRefused = true;
      } else {
        next.retainAvailable = false;
      }
      return next;
    default:
      return std::nullopt;
  }
}

}  // namespace wattlark::mqtt::client
