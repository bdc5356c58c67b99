/*
 * Drives one broker connection through its states: Receive decodes a frame, dispatches it by
 * state, and returns the handler's Reaction for the caller to carry out. Admit turns queued
 * messages into bytes; above QoS 0 it takes an identifier from ids_ and an entry in exchanges_,
 * which the acknowledgement handlers look up and give back together. onDisconnect and PeerClosed
 * may record in endedByBroker_ how the broker ended things, and TakeUnfinished uses that to judge
 * the oldest unacknowledged message. TakeUnfinished therefore comes last, after the final Receive
 * or PeerClosed.
 */
#include "mqtt/client/session/session.hpp"

#include <algorithm>

#include "mqtt/client/packet/decode.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "mqtt/client/packet/overloaded.hpp"
#include "mqtt/client/session/disconnect_refusal.hpp"

namespace wattlark::mqtt::client {
namespace {

std::string reasonText(ReasonCode reason, const Properties& properties) {
  std::string text = "(reason: " + std::to_string(ReasonValue(reason)) + ")";
  if (properties.reasonString) text.append(": ").append(*properties.reasonString);
  return text;
}

// Seconds with a tenth when needed: "30s", "7.5s".
std::string seconds(std::chrono::milliseconds duration) {
  // Whole tenths, rounded down: a 5 s keep-alive times out after 7500 ms, which gives 75 tenths
  // and prints as "7.5s".
  const auto tenths = duration.count() / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text.append(".").append(std::to_string(tenths % 10));
  return text + "s";
}

// A copy of `message` as it was made, before any broker's limits.
EncodedPublish madeOf(const EncodedPublish& message) {
  EncodedPublish made = message;
  made.FitTo(QoS::kExactlyOnce, true);
  return made;
}

}  // namespace

// keepAlive_ only holds a place here: Tick and Deadline ignore it until onConnack builds the one
// that counts.
Session::Session(std::chrono::seconds keepAlive, TimePoint now)
    : requestedKeepAlive_(keepAlive), started_(now), keepAlive_(keepAlive, now, now) {}

Reaction Session::Receive(const Frame& frame, TimePoint now) {
  if (state_ == State::kClosed) return {};
  // Before CONNACK there is nothing to refresh, as onConnack starts the keep-alive with this same
  // `now`.
  if (state_ == State::kConnected) keepAlive_.Received(now);
  auto packet = Decode(frame);
  if (!packet) return Reject(packet.error());

  Reaction reaction;
  if (state_ == State::kAwaitingConnack) {
    reaction = std::visit(
        Overloaded{
            [&](const Connack& connack) { return onConnack(connack, now); },
            [&](const client::Disconnect& disconnect) { return onDisconnect(disconnect); },
            [&](const auto& other) {
              return fail(
                  ReasonCode::kProtocolError,
                  "protocol error: " +
                      std::string(PacketTypeName(std::decay_t<decltype(other)>::kPacketType)) +
                      " before CONNACK");
            },
        },
        *packet);
  } else {
    // PINGRESP needs no handler: the Received call above has already cleared the outstanding ping.
    reaction = std::visit(
        Overloaded{
            [&](const Publish& publish) { return onPublish(publish); },
            [&](const Puback& puback) { return onPuback(puback); },
            [&](const Pubrec& pubrec) { return onPubrec(pubrec); },
            [&](const Pubrel& pubrel) { return onPubrel(pubrel); },
            [&](const Pubcomp& pubcomp) { return onPubcomp(pubcomp); },
            [&](const Pingresp&) { return Reaction{}; },
            [&](const client::Disconnect& disconnect) { return onDisconnect(disconnect); },
            [&](const auto& other) {
              // A second CONNACK, AUTH without an authentication method, SUBACK
              // and UNSUBACK without a request, and what only clients send.
              return fail(
                  ReasonCode::kProtocolError,
                  "protocol error: unexpected " +
                      std::string(PacketTypeName(std::decay_t<decltype(other)>::kPacketType)) +
                      " from the broker");
            },
        },
        *packet);
  }
  // A reply counts as traffic from us, so the next ping is a full interval away. A DISCONNECT made
  // by fail is not counted, because the state is closed by then.
  if (!reaction.send.empty() && state_ == State::kConnected) keepAlive_.Sent(now);
  return reaction;
}

Reaction Session::Reject(const PacketError& error) {
  if (state_ == State::kClosed) return {};
  // endedByBroker_ stays unset: an end of our own making still turns the first message in line
  // into a suspect, but does not count as a refusal of it.
  state_ = State::kClosed;
  return {.send = EncodeDisconnect(error.reason), .close = error.error};
}

Reaction Session::fail(ReasonCode reason, std::string text) {
  return Reject(PacketError{reason, Error(std::move(text))});
}

Reaction Session::onConnack(const Connack& connack, TimePoint now) {
  if (IsFailure(connack.reason)) {
    state_ = State::kClosed;
    // No DISCONNECT goes with this, since a broker that refuses a CONNECT closes the connection
    // itself.
    return {.close = Error(
                "server denied connect (reason: " + std::to_string(ReasonValue(connack.reason)) +
                "): failed to connect to server: " + connack.properties.reasonString.value_or("")),
            .refused = connack.reason};
  }
  if (connack.sessionPresent) {
    // Every CONNECT asks for a clean start, which a broker may not answer
    // with a session present; we hold none of its either.
    return fail(ReasonCode::kProtocolError, "protocol error: CONNACK with a session present");
  }
  if (connack.properties.authenticationMethod) {
    return fail(ReasonCode::kProtocolError,
                "protocol error: CONNACK with an authentication method we did not ask for");
  }
  const Properties& p = connack.properties;
  limits_.receiveMaximum = p.receiveMaximum.value_or(65535);
  // The property itself can only say 0 or 1; its absence means QoS 2.
  limits_.maximumQos = static_cast<QoS>(p.maximumQos.value_or(2));
  limits_.retainAvailable = p.retainAvailable.value_or(1) == 1;
  limits_.maximumPacketSize = p.maximumPacketSize.value_or(ServerLimits::kNoMaximumPacketSize);
  limits_.keepAlive =
      p.serverKeepAlive ? std::chrono::seconds(*p.serverKeepAlive) : requestedKeepAlive_;
  // The CONNECT was our last packet and this CONNACK the broker's. With 30 s, CONNECT at 0 and
  // CONNACK at 4, the ping is due at 30 and the loss at 49.
  keepAlive_ = KeepAlive(limits_.keepAlive, started_, now);
  state_ = State::kConnected;
  return {.established = true};
}

Reaction Session::onPublish(const Publish& publish) {
  // We allow no topic aliases (Topic Alias Maximum 0, by leaving it out).
  if (publish.properties.topicAlias) {
    return fail(ReasonCode::kTopicAliasInvalid, "PUBLISH from the broker with a Topic Alias");
  }
  // We subscribe to nothing, so a message from the broker is acknowledged
  // as the protocol wants and otherwise ignored.
  switch (publish.qos) {
    case QoS::kAtMostOnce:
      return {};
    case QoS::kAtLeastOnce:
      return {.send = EncodePublishResponse(PacketType::kPuback, publish.packetId,
                                            ReasonCode::kSuccess)};
    case QoS::kExactlyOnce:
      // A repeated PUBLISH is recorded once, so that a single PUBREL clears its identifier.
      if (std::ranges::find(incoming_, publish.packetId) == incoming_.end()) {
        incoming_.push_back(publish.packetId);
      }
      return {.send = EncodePublishResponse(PacketType::kPubrec, publish.packetId,
                                            ReasonCode::kSuccess)};
  }
  return {};
}

Reaction Session::onPubrel(const Pubrel& pubrel) {
  const auto it = std::ranges::find(incoming_, pubrel.packetId);
  // A repeated PUBREL ends up here, its identifier erased by the first one; it gets an answer and
  // the connection goes on.
  if (it == incoming_.end()) {
    return {.send = EncodePublishResponse(PacketType::kPubcomp, pubrel.packetId,
                                          ReasonCode::kPacketIdentifierNotFound)};
  }
  incoming_.erase(it);
  return {.send =
              EncodePublishResponse(PacketType::kPubcomp, pubrel.packetId, ReasonCode::kSuccess)};
}

Reaction Session::onPuback(const Puback& puback) {
  auto* exchange = exchanges_.Find(puback.packetId);
  if (exchange == nullptr) return {};  // nothing of ours: late or repeated
  if (exchange->qos != QoS::kAtLeastOnce) {
    return fail(ReasonCode::kProtocolError, "protocol error: PUBACK for a QoS 2 message");
  }
  Reaction reaction;
  acknowledged(*exchange);
  // A refusal by reason code also completes the exchange: the message is reported as dropped and
  // is not sent again.
  if (IsFailure(puback.reason)) {
    reaction.dropped =
        Dropped{std::string(exchange->message.Topic()),
                "refused by the broker " + reasonText(puback.reason, puback.properties),
                madeOf(exchange->message)};
  }
  // Release and the copy above read the exchange, so they come before Advance, which may empty the
  // message and remove the entry.
  ids_.Release(exchange->packetId);
  exchanges_.Advance(*exchange, OutgoingExchanges::Stage::kDone);
  return reaction;
}

Reaction Session::onPubrec(const Pubrec& pubrec) {
  auto* exchange = exchanges_.Find(pubrec.packetId);
  if (exchange == nullptr) {
    return {.send = EncodePublishResponse(PacketType::kPubrel, pubrec.packetId,
                                          ReasonCode::kPacketIdentifierNotFound)};
  }
  if (exchange->qos != QoS::kExactlyOnce) {
    return fail(ReasonCode::kProtocolError, "protocol error: PUBREC for a QoS 1 message");
  }
  if (exchange->stage == OutgoingExchanges::Stage::kAwaitingPubcomp) {
    // Our PUBREL may not have arrived: answer the repeated PUBREC again.
    return {.send =
                EncodePublishResponse(PacketType::kPubrel, pubrec.packetId, ReasonCode::kSuccess)};
  }
  acknowledged(*exchange);
  if (IsFailure(pubrec.reason)) {
    // The exchange ends here, without PUBREL.
    Reaction reaction{
        .dropped = Dropped{std::string(exchange->message.Topic()),
                           "refused by the broker " + reasonText(pubrec.reason, pubrec.properties),
                           madeOf(exchange->message)}};
    ids_.Release(exchange->packetId);
    exchanges_.Advance(*exchange, OutgoingExchanges::Stage::kDone);
    return reaction;
  }
  // The message and its identifier are kept, and the exchange still uses up Receive Maximum until
  // PUBCOMP. TakeUnfinished no longer judges it, since OldestUnacknowledged looks only for
  // kAwaitingAck.
  exchanges_.Advance(*exchange, OutgoingExchanges::Stage::kAwaitingPubcomp);
  return {.send =
              EncodePublishResponse(PacketType::kPubrel, pubrec.packetId, ReasonCode::kSuccess)};
}

Reaction Session::onPubcomp(const Pubcomp& pubcomp) {
  auto* exchange = exchanges_.Find(pubcomp.packetId);
  if (exchange == nullptr) return {};  // late or repeated
  if (exchange->stage != OutgoingExchanges::Stage::kAwaitingPubcomp) {
    return fail(ReasonCode::kProtocolError, "protocol error: PUBCOMP before PUBREC");
  }
  // PUBCOMP ends the exchange whatever its reason code says.
  ids_.Release(exchange->packetId);
  exchanges_.Advance(*exchange, OutgoingExchanges::Stage::kDone);
  return {};
}

void Session::acknowledged(OutgoingExchanges::Exchange& exchange) {
  exchange.message.SetSuspect(false);
  // Refusals count connections in a row, so an acknowledgement starts the count afresh.
  exchange.message.ClearRefusals();
  if (alone_ == exchange.packetId) alone_.reset();
}

Reaction Session::onDisconnect(const client::Disconnect& disconnect) {
  Error error("server disconnected " + reasonText(disconnect.reason, disconnect.properties));
  // Only a reason that speaks of a message is a verdict on ours.
  if (state_ != State::kClosed && DisconnectRefusesMessage(disconnect.reason))
    endedByBroker_ = error;
  // bareClose_ stays false, so a recorded reason counts against the first message even when others
  // were in flight with it.
  state_ = State::kClosed;
  return {.close = std::move(error), .disconnected = disconnect.reason};
}

void Session::PeerClosed(const Error& how) {
  // The stream closing after a DISCONNECT from either side is no new event. Going on would turn a
  // stated reason into a bare close, or our own end into the broker's.
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  endedByBroker_ = how;
  bareClose_ = true;
}

bool Session::CanSend() const {
  return Connected() && exchanges_.Open() < limits_.receiveMaximum && !alone_;
}

std::optional<std::string> Session::forbids(const EncodedPublish& message) const {
  // Admit asks this after FitTo, so the packet is measured as this broker would get it. One of
  // exactly the maximum size passes.
  if (message.Size() > limits_.maximumPacketSize) {
    return "the packet is " + std::to_string(message.Size()) +
           " bytes, more than the broker's maximum of " + std::to_string(limits_.maximumPacketSize);
  }
  return std::nullopt;
}

Admission Session::Admit(EncodedPublish& message, TimePoint now) {
  if (!Connected()) return {};
  // Worked out before FitTo, so that a message told to wait is left untouched. Made at QoS 2, it
  // needs an exchange if the broker allows 1; if the broker allows 0 it needs none, and waits for
  // neither quota nor suspect.
  const bool exchange = std::min(message.MadeQos(), limits_.maximumQos) != QoS::kAtMostOnce;
  // A suspect goes alone: nothing before it still in flight either.
  if (exchange && (!CanSend() || (message.Suspect() && exchanges_.Open() > 0))) return {};
  // A client must not send above the broker's Maximum QoS, nor retain where
  // it keeps nothing: sending at what it allows still delivers.
  message.FitTo(limits_.maximumQos, limits_.retainAvailable);
  if (auto reason = forbids(message)) {
    message.FitTo(QoS::kExactlyOnce, true);
    return {.verdict = Admission::Verdict::kDrop, .reason = std::move(*reason)};
  }
  std::string_view bytes;
  if (!exchange) {
    // This replaces the previous QoS 0 message and ends the life of its bytes, one reason Admit
    // must not run during a write.
    lastQos0_ = std::move(message);
    bytes = lastQos0_.Bytes();
  } else {
    const auto id = ids_.Acquire();
    if (!id) {  // cannot happen: Receive Maximum is at most 65535
      message.FitTo(QoS::kExactlyOnce, true);
      return {};
    }
    // Start files the exchange under the identifier it reads from the message, so it has to be set
    // first.
    message.SetPacketId(*id);
    // A message sent again after a lost connection is new to this broker session, not a duplicate.
    message.SetDup(false);
    // From here CanSend is false until acknowledged() sees this identifier.
    if (message.Suspect()) alone_ = id;
    bytes = exchanges_.Start(std::move(message));
  }
  keepAlive_.Sent(now);
  return {.verdict = Admission::Verdict::kWrite, .bytes = bytes};
}

TimePoint Session::Deadline() const {
  return Connected() ? keepAlive_.Deadline() : TimePoint::max();
}

Reaction Session::Tick(TimePoint now) {
  if (!Connected()) return {};
  switch (keepAlive_.Check(now)) {
    case KeepAlive::Due::kNothing:
      return {};
    case KeepAlive::Due::kPing:
      // Check has already stamped the ping as sent, so Sent is not called here.
      return {.send = Encode(Pingreq{})};
    case KeepAlive::Due::kLost:
      // endedByBroker_ is left unset, which keeps a timeout from counting as a refusal.
      state_ = State::kClosed;
      return {.close = Error("keep-alive timeout: no packet from the broker for " +
                             seconds(keepAlive_.Timeout()))};
  }
  return {};
}

std::string Session::Disconnect(ReasonCode reason) {
  // Closing here makes a later PeerClosed do nothing, so the broker's close in answer to ours is
  // not held against a message.
  state_ = State::kClosed;
  return EncodeDisconnect(reason);
}

Leftovers Session::TakeUnfinished() {
  state_ = State::kClosed;
  // A QoS 0 message is not handed back, even if its write was cut short.
  lastQos0_ = EncodedPublish();
  Leftovers leftovers;
  if (auto* first = exchanges_.OldestUnacknowledged()) {
    EncodedPublish& message = first->message;
    message.SetSuspect(true);
    // Suppose the broker closes bare each time. On the first connection, with several messages in
    // flight, the oldest only becomes a suspect; sent alone on the next three, it reaches 1, 2 and
    // 3 refusals and is dropped. With a DISCONNECT that speaks of a message, the first connection
    // counts too, so the third one drops it.
    if (endedByBroker_ && (!bareClose_ || alone_ == first->packetId)) {
      leftovers.judged = true;
      message.CountRefusal();
      if (message.Refusals() >= kRefusalsBeforeDrop) {
        leftovers.dropped = Dropped{
            std::string(message.Topic()),
            "refused by the broker: it ended " + std::to_string(message.Refusals()) +
                " connections in a row rather than acknowledge the message; the last one: " +
                endedByBroker_->Text(),
            madeOf(message)};
        // Marked done only after its text and copy are taken, the message is left out of the
        // resend list below.
        exchanges_.Advance(*first, OutgoingExchanges::Stage::kDone);
      }
    }
  }
  leftovers.resend = exchanges_.TakeUnfinished();
  // As made: the next connection's broker may allow more.
  for (auto& message : leftovers.resend)
    message.FitTo(QoS::kExactlyOnce, true);
  alone_.reset();
  return leftovers;
}

}  // namespace wattlark::mqtt::client
