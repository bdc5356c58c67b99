#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/packet/encoded_publish.hpp"
#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/packet/packet_error.hpp"
#include "mqtt/client/packet/packets.hpp"
#include "mqtt/client/session/keep_alive.hpp"
#include "mqtt/client/session/outgoing_exchanges.hpp"
#include "mqtt/client/session/packet_id_pool.hpp"
#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// What the broker's CONNACK allows on this connection; the defaults are the
// standard's for absent properties.
struct ServerLimits {
  static constexpr std::uint32_t kNoMaximumPacketSize = std::numeric_limits<std::uint32_t>::max();

  std::uint16_t receiveMaximum = 65535;
  QoS maximumQos = QoS::kExactlyOnce;
  bool retainAvailable = true;
  std::uint32_t maximumPacketSize = kNoMaximumPacketSize;
  std::chrono::seconds keepAlive{0};  // ours, or the broker's Server Keep Alive
};

// A message that will never reach the broker, for the ERROR line
// "mqtt message dropped" with "topic" and "reason"; `message` is the message
// itself, as it was made, for whoever remembers messages to send again.
struct Dropped {
  std::string topic{};
  std::string reason{};
  EncodedPublish message{};
};

// What to do after the session has taken in a packet or a tick.
struct Reaction {
  // Bytes to write now (an acknowledgement, PUBREL, PINGREQ, or a DISCONNECT
  // before closing), in order with everything else written; often empty.
  std::string send{};
  // Set when the connection is over: write `send` if any, then close. The
  // error says why.
  std::optional<Error> close{};
  // The CONNACK accepted the connection: it is up, and publishing may begin.
  bool established = false;
  // The CONNACK refused the connection with this reason code; `close` then reads
  // "server denied connect (reason: 135): failed to connect to server: <reason string>".
  std::optional<ReasonCode> refused{};
  // The broker's DISCONNECT ended the connection with this reason code.
  std::optional<ReasonCode> disconnected{};
  // The broker refused a message in its PUBACK or PUBREC: it is lost.
  std::optional<Dropped> dropped{};
};

// What a connection leaves behind when it ends.
struct Leftovers {
  // For the head of the publish queue, in the order they were admitted.
  std::vector<EncodedPublish> resend{};
  // The broker kept ending connections on this message rather than
  // acknowledge it: it is given up, so what stands behind it can go.
  std::optional<Dropped> dropped{};
  // The end counted against the message first in line (a refusal).
  bool judged = false;
};

// What Admit did with a message.
struct Admission {
  enum class Verdict {
    kWrite,  // taken into the session: write `bytes`
    kDrop,   // the broker's limits forbid it: log `reason` and let it go
    kWait,   // not now (not connected, or no send quota left): keep it at the head of the queue
  };
  Verdict verdict = Verdict::kWait;
  std::string_view bytes{};
  std::string reason{};
};

// The protocol state of one connection to the broker, from CONNECT until the
// connection ends. Pure: it never reads a clock, touches a socket or starts a
// task; the caller feeds it packets and the time and carries out its answers.
//
// The caller, per connection:
//   1. writes CONNECT and makes a Session (keep-alive as sent in CONNECT);
//   2. cuts what it reads with a FrameSplitter and hands each frame to
//      Receive (a broken stream to Reject), carrying out each Reaction;
//   3. calls Tick when Deadline() passes (it moves with every packet);
//   4. while CanSend(), takes the message at the head of the publish queue and
//      calls Admit: kWrite → write the bytes, then admit the next;
//      kDrop → log and discard; kWait → leave it at the head;
//   5. when the broker closes the stream, calls PeerClosed;
//   6. when the connection is over (a Reaction's `close`, a failed read or
//      write, or its own Disconnect), puts TakeUnfinished().resend back at the
//      head of the publish queue, in order, and forgets the Session.
//
// Only one write at a time: the bytes Admit returns stay valid until the next
// Admit or TakeUnfinished, which the caller does not call while they are
// being written. Reaction bytes are owned by the Reaction.
//
// Delivery: a message leaves the session as delivered once its exchange is
// complete (PUBACK, or PUBCOMP for QoS 2). A message whose exchange a lost
// connection cut short is handed back by TakeUnfinished and sent again, as a
// new message, on the next connection: every connection starts a new broker
// session (clean start), so nothing can be resumed, and a broker releases a
// QoS 2 message only on our PUBREL. A copy of a value the broker did release is harmless:
// the order is kept, so the newest value still lands last.
//
// Refusals: some brokers refuse a message (an ACL denial, a topic too deep) by
// ending the connection instead of with a reason code. When a connection ends
// before the broker has acknowledged the message first in line, that message
// becomes a suspect and goes out alone on the next connection, so that what
// the broker does next is about it alone. Each connection the broker ends
// itself with that message still first in line counts against it when the
// broker sent a DISCONNECT whose reason code points at a message
// (DisconnectRefusesMessage: not authorized, topic name invalid...), or
// closed the stream without a word while the message was out alone: a bare
// close while several were in flight says nothing of which (it may as well
// be the broker handing our session to another client with our identifier,
// as mosquitto 2.0 does without DISCONNECT 0x8E). At kRefusalsBeforeDrop it
// is dropped, reported, and what stands behind it goes on. A keep-alive timeout or a network error
// does not count: a flaky link must not cost a good value. Neither does a DISCONNECT that speaks of
// the server or the connection (busy, shutting down, session taken over, unspecified error...): a
// broker that sends one after every CONNACK would otherwise drop good values one after the other.
class Session {
 public:
  static constexpr std::uint8_t kRefusalsBeforeDrop = 3;

  // A connection whose CONNECT, asking for `keepAlive`, was written at `now`.
  Session(std::chrono::seconds keepAlive, TimePoint now);

  // Takes in one packet from the broker.
  Reaction Receive(const Frame& frame, TimePoint now);
  // The stream cannot be read further (FrameSplitter's error): DISCONNECT
  // with its reason code, then close.
  Reaction Reject(const PacketError& error);

  // Connected (CONNACK accepted) and not closed.
  bool Connected() const { return state_ == State::kConnected; }
  bool Closed() const { return state_ == State::kClosed; }
  // Valid once connected.
  const ServerLimits& Limits() const { return limits_; }

  // Whether Admit would take a QoS 1 or 2 message now: connected, fewer
  // unfinished exchanges than the broker's Receive Maximum, and no suspect
  // out alone awaiting its acknowledgement.
  bool CanSend() const;
  // Offers the message at the head of the publish queue. kWrite takes it
  // (moved from `message`, with this connection's packet identifier, at the
  // broker's Maximum QoS when that is below the message's, and not retained
  // when the broker has no retained messages); otherwise `message` is left
  // as it was. A suspect waits (kWait) until nothing else is in flight.
  // Only a packet larger than the broker's maximum is dropped (kDrop).
  Admission Admit(EncodedPublish& message, TimePoint now);
  // Exchanges not finished yet (PUBACK, PUBREC or PUBCOMP awaited): none
  // means everything admitted has been delivered.
  std::size_t InFlight() const { return exchanges_.Open(); }

  // When Tick must run next: TimePoint::max() before CONNACK and after close.
  TimePoint Deadline() const;
  // Keep-alive: a PINGREQ to send, or the connection lost after 1.5
  // keep-alive intervals without a packet from the broker.
  Reaction Tick(TimePoint now);

  // Our orderly end: closes the session and returns DISCONNECT with `reason`
  // (0, or 0x04 to have the broker publish the will) to write before closing
  // the connection.
  std::string Disconnect(ReasonCode reason = ReasonCode::kSuccess);

  // The broker closed the stream (`how` says so) while the session was
  // still open: the broker ended the connection, not us.
  void PeerClosed(const Error& how);

  // Closes the session and returns the messages whose exchange is not
  // complete, with the refusal rules above applied.
  Leftovers TakeUnfinished();

 private:
  Reaction onConnack(const Connack& connack, TimePoint now);
  Reaction onPublish(const Publish& publish);
  Reaction onPuback(const Puback& puback);
  Reaction onPubrec(const Pubrec& pubrec);
  Reaction onPubcomp(const Pubcomp& pubcomp);
  Reaction onPubrel(const Pubrel& pubrel);
  Reaction onDisconnect(const client::Disconnect& disconnect);
  Reaction fail(ReasonCode reason, std::string text);
  // The broker has acknowledged an exchange (PUBACK, or PUBREC): its
  // message is no longer suspected, and others may follow it.
  void acknowledged(OutgoingExchanges::Exchange& exchange);
  std::optional<std::string> forbids(const EncodedPublish& message) const;

  std::chrono::seconds requestedKeepAlive_;
  TimePoint started_;
  // It only moves forward, and may skip kConnected: a refused or broken
  // CONNACK closes it at once.
  enum class State { kAwaitingConnack, kConnected, kClosed };
  State state_ = State::kAwaitingConnack;
  ServerLimits limits_;
  KeepAlive keepAlive_;
  PacketIdPool ids_;
  OutgoingExchanges exchanges_;
  EncodedPublish lastQos0_;  // written from here: QoS 0 needs no exchange
  // The packet identifier of a suspect out alone, until acknowledged.
  std::optional<std::uint16_t> alone_;
  // Set when the broker ended the connection in a way that may count as a
  // refusal of the message first in line, saying how; `bareClose_`: by
  // closing the stream, which counts only against a message out alone.
  std::optional<Error> endedByBroker_;
  bool bareClose_ = false;
  // QoS 2 messages from the broker whose PUBREL we await (none in practice:
  // we subscribe to nothing).
  std::vector<std::uint16_t> incoming_;
};

}  // namespace wattlark::mqtt::client
