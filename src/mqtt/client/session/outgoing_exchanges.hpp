#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "mqtt/client/packet/encoded_publish.hpp"

namespace wattlark::mqtt::client {

// The QoS 1 and 2 PUBLISH exchanges started on one connection, in the order
// they started, each holding its message until the broker has acknowledged
// it (PUBACK, or PUBREC for QoS 2): until then the message may have to go
// back to the publish queue.
//
// The bytes Start returns are being written while acknowledgements arrive, so
// only Start and TakeUnacknowledged, which the caller never runs during a
// write, move or free the message Start returned last.
class OutgoingExchanges {
 public:
  enum class Stage : std::uint8_t { kAwaitingAck, kAwaitingPubcomp, kDone };

  struct Exchange {
    std::uint16_t packet_id;
    QoS qos;
    Stage stage;
    EncodedPublish message;  // emptied once acknowledged
  };

  // Starts an exchange for `message`, whose packet identifier is set, and
  // returns its bytes: valid until the next Start or TakeUnacknowledged.
  std::string_view Start(EncodedPublish message);

  // The unfinished exchange with this identifier, or null.
  Exchange* Find(std::uint16_t packet_id);

  // Moves an exchange to kAwaitingPubcomp or kDone.
  void Advance(Exchange& exchange, Stage stage);

  // Unfinished exchanges, which count against the broker's Receive Maximum.
  std::size_t Open() const { return open_; }

  // The messages not yet acknowledged, in the order they started; clears everything.
  std::vector<EncodedPublish> TakeUnacknowledged();

 private:
  void tidy();

  // Only popped at the front and pushed at the back outside Start, which
  // leaves the other elements (and the short strings inside them) in place.
  std::deque<Exchange> exchanges_;
  std::size_t open_ = 0;
};

}  // namespace wattlark::mqtt::client
