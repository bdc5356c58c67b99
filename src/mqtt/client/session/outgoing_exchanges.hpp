#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "mqtt/client/packet/encoded_publish.hpp"

namespace wattlark::mqtt::client {

// The QoS 1 and 2 PUBLISH exchanges started on one connection, in the order
// they started, each holding its message until the exchange is complete
// (PUBACK, or PUBCOMP for QoS 2): until then the message may have to go back
// to the publish queue. A QoS 2 message whose PUBREC came but not its PUBCOMP
// goes back too: every connection is a new broker session, so our PUBREL can
// never finish the old exchange, and brokers release such a message to
// subscribers and to their retained store only on PUBREL.
//
// The bytes Start returns are being written while acknowledgements arrive, so
// only Start and TakeUnfinished, which the caller never runs during a write,
// move or free the message Start returned last.
class OutgoingExchanges {
 public:
  enum class Stage : std::uint8_t { kAwaitingAck, kAwaitingPubcomp, kDone };

  struct Exchange {
    std::uint16_t packetId;
    QoS qos;
    Stage stage;
    EncodedPublish message;  // emptied once done
  };

  // Starts an exchange for `message`, whose packet identifier is set, and
  // returns its bytes: valid until the next Start or TakeUnfinished.
  std::string_view Start(EncodedPublish message);

  // The unfinished exchange with this identifier, or null.
  Exchange* Find(std::uint16_t packetId);

  // Moves an exchange to kAwaitingPubcomp or kDone.
  void Advance(Exchange& exchange, Stage stage);

  // Unfinished exchanges, which count against the broker's Receive Maximum.
  std::size_t Open() const { return open_; }

  // The oldest exchange whose PUBACK or PUBREC has not come, or null.
  Exchange* OldestUnacknowledged();

  // The messages of the unfinished exchanges, in the order they started;
  // clears everything.
  std::vector<EncodedPublish> TakeUnfinished();

 private:
  void tidy();

  // Only popped at the front and pushed at the back outside Start, which
  // leaves the other elements (and the short strings inside them) in place.
  std::deque<Exchange> exchanges_;
  std::size_t open_ = 0;
};

}  // namespace wattlark::mqtt::client
