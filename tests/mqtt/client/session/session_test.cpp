/*
 * Drives a Session without a socket or a real clock. Broker packets are encoded, parsed into
 * frames and passed to Receive, outgoing messages go through Admit, and the test supplies the
 * time. What the session wants done comes back in a Reaction or an Admission: bytes to send, a
 * close, a dropped message or a verdict. A CONNACK is fed in before messages are admitted.
 * TakeUnfinished then ends a session and returns what was still open, which several tests offer to
 * a new Session to follow a message across connections.
 */
#include "mqtt/client/session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "mqtt/client/packet/decode.hpp"
#include "mqtt/client/packet/encode.hpp"

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
using Verdict = Admission::Verdict;

// Encode returns the bytes directly for some packet types and a result with value() for others.
// The requires test picks the right form at compile time, so tests can treat both alike.
std::string bytesOf(const auto& packet) {
  if constexpr (requires { Encode(packet).value(); }) {
    return Encode(packet).value();
  } else {
    return Encode(packet);
  }
}

// Bytes that do not decode fail the check and yield an empty Publish, so the caller's comparisons
// still run. A packet of another type makes std::get throw, which ends the test.
Publish decodePublish(std::string_view bytes) {
  auto packet = DecodePacket(bytes);
  EXPECT_TRUE(packet && std::holds_alternative<Publish>(*packet));
  return packet ? std::get<Publish>(*packet) : Publish{};
}

// The frame of one whole packet in `bytes`, which must outlive it.
Frame frameOf(std::string_view bytes) {
  // The streamed text is evaluated only when the check fails, so error() is not touched on a good
  // frame.
  auto frame = ParseFrame(bytes);
  EXPECT_TRUE(frame) << frame.error().error.Text();
  return frame.value_or(Frame{});
}

// The defaults ask for the most, QoS 2 and retained, so that any lowering to a broker's limits
// shows in the written packet.
EncodedPublish message(std::string_view topic, QoS qos = QoS::kExactlyOnce, bool retain = true,
                       std::string_view payload = "v") {
  return *EncodedPublish::Make(topic, payload, qos, retain);
}

class SessionTest : public ::testing::Test {
 protected:
  // Must stay declared before session_, whose initialiser reads it: members are initialised in
  // order of declaration.
  const TimePoint t0_ = TimePoint() + 1h;  // CONNECT written
  // A keep-alive of 20 s, counted from the CONNECT. The broker is heard from first when a test
  // feeds in the CONNACK.
  Session session_{20s, t0_};

  Reaction receiveBytes(std::string_view bytes, TimePoint at) {
    return session_.Receive(frameOf(bytes), at);
  }
  // The encoded bytes are a temporary that lives until receiveBytes returns, long enough for the
  // frame that points into them.
  Reaction receive(const auto& packet, TimePoint at) { return receiveBytes(bytesOf(packet), at); }
  Reaction receive(const auto& packet) { return receive(packet, t0_ + 1s); }

  // The CONNACK arrives one second after the CONNECT, so the time since we last wrote and the time
  // since we last heard differ. The keep-alive tests count on that second.
  void connect(Properties properties = {}) {
    auto reaction = receive(Connack{.properties = std::move(properties)}, t0_ + 1s);
    ASSERT_TRUE(reaction.established);
    ASSERT_TRUE(session_.Connected());
  }

  // Admits and returns a copy of the bytes to write.
  std::string admit(EncodedPublish m, TimePoint at) {
    // Admit works on the caller's object, so this helper takes the message by value. Tests that
    // expect kWait or kDrop call Admit themselves, to look at the message afterwards.
    auto admission = session_.Admit(m, at);
    EXPECT_EQ(admission.verdict, Verdict::kWrite) << admission.reason;
    return std::string(admission.bytes);
  }
  std::string admit(EncodedPublish m) { return admit(std::move(m), t0_ + 1s); }
};

// Follows one message through PUBLISH, PUBREC, PUBREL and PUBCOMP. It counts as in flight up to
// the PUBCOMP, not just up to the PUBREC.
TEST_F(SessionTest, RunsTheQoS2Exchange) {
  connect();
  const auto first = decodePublish(admit(message("a/b")));
  EXPECT_EQ(first, (Publish{.qos = QoS::kExactlyOnce,
                            .retain = true,
                            .topic = "a/b",
                            .packetId = 1,
                            .payload = "v"}));
  EXPECT_EQ(session_.InFlight(), 1u);

  EXPECT_EQ(receive(Pubrec{.packetId = 1}).send, bytesOf(Pubrel{.packetId = 1}));
  EXPECT_EQ(session_.InFlight(), 1u) << "PUBCOMP still awaited";
  auto done = receive(Pubcomp{.packetId = 1});
  EXPECT_TRUE(done.send.empty());
  EXPECT_FALSE(done.close);
  EXPECT_EQ(session_.InFlight(), 0u);

  // Identifier 1 is free again, but identifiers are handed out in turn, so 2 comes next.
  EXPECT_EQ(decodePublish(admit(message("a/b"))).packetId, 2);
}

// At QoS 1 a single PUBACK closes the exchange. At QoS 0 there is nothing to wait for: the packet
// has no identifier, decoded here as 0, and takes no place in flight.
TEST_F(SessionTest, RunsTheQoS1AndQoS0Exchanges) {
  connect();
  EXPECT_EQ(decodePublish(admit(message("q1", QoS::kAtLeastOnce))).packetId, 1);
  EXPECT_TRUE(receive(Puback{.packetId = 1}).send.empty());
  EXPECT_EQ(session_.InFlight(), 0u);

  EXPECT_EQ(decodePublish(admit(message("q0", QoS::kAtMostOnce))).packetId, 0);
  EXPECT_EQ(session_.InFlight(), 0u);
  EXPECT_TRUE(session_.TakeUnfinished().resend.empty()) << "QoS 0 is never sent again";
}

TEST_F(SessionTest, ARefusingPubrecEndsTheExchangeAndReportsTheMessage) {
  connect();
  admit(message("denied/topic"));
  // Reason codes from 0x80 up are failures; not authorized is 0x87, the 135 in the text below. The
  // broker did not take the message, so there is nothing to release with a PUBREL, and the message
  // is reported instead of being kept for resending.
  auto reaction = receive(Pubrec{
      .packetId = 1, .reason = ReasonCode::kNotAuthorized, .properties = {.reasonString = "ACL"}});
  EXPECT_TRUE(reaction.send.empty()) << "no PUBREL after a failure";
  EXPECT_FALSE(reaction.close);
  ASSERT_TRUE(reaction.dropped);
  EXPECT_EQ(reaction.dropped->topic, "denied/topic");
  EXPECT_EQ(reaction.dropped->reason, "refused by the broker (reason: 135): ACL");
  EXPECT_EQ(session_.InFlight(), 0u);
  EXPECT_TRUE(session_.TakeUnfinished().resend.empty());
}

// Only identifier 1 is in flight; 9 belongs to no exchange. PUBREC and PUBREL expect an answer, so
// they get one that says the identifier is unknown. PUBCOMP and PUBACK are last steps, so nothing
// is sent back.
TEST_F(SessionTest, AnswersAcknowledgementsItCannotMatch) {
  connect();
  admit(message("t"));
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {bytesOf(Pubrec{.packetId = 9}),
       EncodePublishResponse(PacketType::kPubrel, 9, ReasonCode::kPacketIdentifierNotFound)},
      {bytesOf(Pubrel{.packetId = 9}),
       EncodePublishResponse(PacketType::kPubcomp, 9, ReasonCode::kPacketIdentifierNotFound)},
      {bytesOf(Pubcomp{.packetId = 9}), ""},
      {bytesOf(Puback{.packetId = 9}), ""},
      {bytesOf(Pubrec{.packetId = 1}), bytesOf(Pubrel{.packetId = 1})},
      {bytesOf(Pubrec{.packetId = 1}), bytesOf(Pubrel{.packetId = 1})},  // repeated: PUBREL again
  };
  // The cases share one session and depend on their order: the second PUBREC for identifier 1
  // counts as a repeat only because the first was handled before it.
  for (const auto& c : cases) {
    auto reaction = receiveBytes(c.in, t0_ + 2s);
    EXPECT_EQ(reaction.send, c.want);
    EXPECT_FALSE(reaction.close);
  }
  // Identifier 1 still waits for its PUBCOMP, and the stray packets for 9 have not changed the
  // count.
  EXPECT_EQ(session_.InFlight(), 1u);
}

// The receiving side of each QoS level. The cases run in order on one session: identifier 6 is
// received, sent again with DUP, and released. The second PUBREL then finds nothing to release and
// is told so.
TEST_F(SessionTest, AcknowledgesMessagesFromTheBroker) {
  connect();
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {bytesOf(Publish{.topic = "x", .payload = "0"}), ""},
      {bytesOf(Publish{.qos = QoS::kAtLeastOnce, .topic = "x", .packetId = 5}),
       bytesOf(Puback{.packetId = 5})},
      {bytesOf(Publish{.qos = QoS::kExactlyOnce, .topic = "x", .packetId = 6}),
       bytesOf(Pubrec{.packetId = 6})},
      {bytesOf(Publish{.dup = true, .qos = QoS::kExactlyOnce, .topic = "x", .packetId = 6}),
       bytesOf(Pubrec{.packetId = 6})},
      {bytesOf(Pubrel{.packetId = 6}), bytesOf(Pubcomp{.packetId = 6})},
      {bytesOf(Pubrel{.packetId = 6}),
       EncodePublishResponse(PacketType::kPubcomp, 6, ReasonCode::kPacketIdentifierNotFound)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(receiveBytes(c.in, t0_ + 2s).send, c.want);

  // The alias ends the connection even though the packet also carries a full topic.
  auto alias = receive(Publish{.topic = "x", .properties = {.topicAlias = 1}});
  EXPECT_EQ(alias.send, EncodeDisconnect(ReasonCode::kTopicAliasInvalid));
  EXPECT_TRUE(alias.close);
}

// With a receive maximum of 1, one open QoS 2 exchange fills the window, and a PUBREC does not
// free the place.
TEST_F(SessionTest, RespectsReceiveMaximum) {
  connect({.receiveMaximum = 1});
  admit(message("first"));
  EXPECT_FALSE(session_.CanSend());
  // Kept in a variable because the same object is offered twice: the first Admit has to leave it
  // whole for the second to send it.
  auto second = message("second");
  EXPECT_EQ(session_.Admit(second, t0_ + 2s).verdict, Verdict::kWait);
  EXPECT_EQ(second.Topic(), "second") << "a message that waits is left as it was";

  receive(Pubrec{.packetId = 1});
  EXPECT_FALSE(session_.CanSend()) << "the exchange is open until PUBCOMP";
  receive(Pubcomp{.packetId = 1});
  EXPECT_TRUE(session_.CanSend());
  EXPECT_EQ(decodePublish(admit(std::move(second))).topic, "second");
}

// A client must not send above the broker's Maximum QoS nor retain where it
// keeps nothing: the message goes at what the broker allows. Only a packet
// larger than the broker's maximum cannot be made to fit.
TEST_F(SessionTest, SendsAtWhatTheBrokersLimitsAllowAndDropsOnlyTheOversized) {
  // Each case pairs a broker's limits with the packet expected on the wire. A non-empty reason
  // means that the message must be dropped, and then qos and retain are not looked at.
  struct Case {
    std::string name;
    Properties limits;
    EncodedPublish message;
    QoS qos{};            // as written
    bool retain = false;  // as written
    std::size_t inFlight = 0;
    std::string_view reason{};  // set: dropped
  };
  // Sizes for topic t: at QoS 2 a payload of 13 gives 2 + 2 + 1 + 2 + 1 + 13 = 21 bytes, one over
  // the limit of 20, and 12 gives exactly 20. At QoS 0 the payload of 13 gives 19. The last case
  // therefore passes only if the QoS is lowered before the size is checked.
  Case cases[] = {
      {"no limits", {}, message("t"), QoS::kExactlyOnce, true, 1},
      {"Maximum QoS 1", {.maximumQos = 1}, message("t"), QoS::kAtLeastOnce, true, 1},
      {"Maximum QoS 0", {.maximumQos = 0}, message("t"), QoS::kAtMostOnce, true, 0},
      {"QoS 1 under Maximum QoS 1",
       {.maximumQos = 1},
       message("t", QoS::kAtLeastOnce),
       QoS::kAtLeastOnce,
       true,
       1},
      {"no retained messages", {.retainAvailable = 0}, message("t"), QoS::kExactlyOnce, false, 1},
      {"both", {.maximumQos = 0, .retainAvailable = 0}, message("t"), QoS::kAtMostOnce, false, 0},
      // 2 + 2 + topic + 2 + 1 + payload bytes.
      {"one byte too large",
       {.maximumPacketSize = 20},
       message("t", QoS::kExactlyOnce, true, std::string(13, 'x')),
       {},
       false,
       0,
       "the packet is 21 bytes, more than the broker's maximum of 20"},
      {"as large as allowed",
       {.maximumPacketSize = 20},
       message("t", QoS::kExactlyOnce, true, std::string(12, 'x')),
       QoS::kExactlyOnce,
       true,
       1},
      // Without its packet identifier field a QoS 0 packet is 2 bytes shorter.
      {"fits once at QoS 0",
       {.maximumQos = 0, .maximumPacketSize = 19},
       message("t", QoS::kExactlyOnce, true, std::string(13, 'x')),
       QoS::kAtMostOnce,
       true,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, since limits arrive with the CONNACK and a message left in
    // flight would upset the next count.
    Session s(20s, t0_);
    ASSERT_TRUE(s.Receive(frameOf(bytesOf(Connack{.properties = c.limits})), t0_).established);
    auto admission = s.Admit(c.message, t0_);
    // Zero stands for two outcomes, a dropped message and one written at QoS 0; the verdict below
    // tells them apart.
    EXPECT_EQ(s.InFlight(), c.inFlight);
    if (!c.reason.empty()) {
      EXPECT_EQ(admission.verdict, Verdict::kDrop);
      EXPECT_EQ(admission.reason, c.reason);
      EXPECT_EQ(c.message.Topic(), "t") << "left to the caller to log";
      EXPECT_EQ(c.message.Qos(), QoS::kExactlyOnce) << "as made";
      // Nothing was written, so there are no bytes to decode.
      continue;
    }
    ASSERT_EQ(admission.verdict, Verdict::kWrite);
    const Publish written = decodePublish(admission.bytes);
    EXPECT_EQ(written.qos, c.qos);
    EXPECT_EQ(written.retain, c.retain);
    EXPECT_EQ(written.topic, "t");
  }
}

// A message fitted to one broker goes back to the queue as it was made: the
// next connection's broker may allow more.
TEST_F(SessionTest, AnUnfinishedMessageGoesBackAsItWasMade) {
  connect({.maximumQos = 1, .retainAvailable = 0});
  const Publish written = decodePublish(admit(message("t")));
  EXPECT_EQ(written.qos, QoS::kAtLeastOnce);
  EXPECT_FALSE(written.retain);
  // The written packet says QoS 1 and not retained, so the values the message was made with must
  // be kept beside the fitted ones. Taking them from the packet would lower the message for good.
  auto back = session_.TakeUnfinished();
  ASSERT_EQ(back.resend.size(), 1u);
  EXPECT_EQ(back.resend[0].Qos(), QoS::kExactlyOnce);
  EXPECT_TRUE(back.resend[0].Retain());
  EXPECT_TRUE(back.resend[0].SameMessage(message("t")));
}

// Two clocks run here: a PINGREQ is due 20 s after our last packet, and the connection is lost 30
// s after the broker's last one. Deadline gives whichever comes first.
TEST_F(SessionTest, PingsWhenIdleAndGivesUpAfterOneAndAHalfIntervals) {
  connect();  // CONNACK at t0 + 1s
  EXPECT_EQ(session_.Limits().keepAlive, 20s);
  EXPECT_EQ(session_.Deadline(), t0_ + 20s) << "20 s after CONNECT, our last packet";
  EXPECT_TRUE(session_.Tick(t0_ + 19s).send.empty());
  EXPECT_EQ(session_.Tick(t0_ + 20s).send, bytesOf(Pingreq{}));
  EXPECT_EQ(session_.Deadline(), t0_ + 31s) << "1.5 intervals after the CONNACK";

  receive(Pingresp{}, t0_ + 21s);
  // Our PINGREQ went out at 20 s, so the next is due at 40 s. The PINGRESP at 21 s moved the loss
  // to 51 s.
  EXPECT_EQ(session_.Deadline(), t0_ + 40s);
  EXPECT_EQ(session_.Tick(t0_ + 40s).send, bytesOf(Pingreq{}));
  // A PINGREQ is already waiting for its answer, so no second one follows it.
  EXPECT_TRUE(session_.Tick(t0_ + 50s).send.empty());
  auto lost = session_.Tick(t0_ + 51s);
  ASSERT_TRUE(lost.close);
  EXPECT_EQ(lost.close->Text(), "keep-alive timeout: no packet from the broker for 30s");
  EXPECT_TRUE(lost.send.empty());
  EXPECT_FALSE(session_.Connected());
  // TimePoint::max() means that no timer is needed, as nothing is left to time.
  EXPECT_EQ(session_.Deadline(), TimePoint::max());
}

// A PINGREQ is also due when the broker has been silent for a whole interval, however much we
// write ourselves.
TEST_F(SessionTest, DetectsASilentBrokerWhileWePublish) {
  connect();
  // We keep writing, so we never need a PINGREQ for our own sake, but the
  // broker's silence asks for one, and then for the verdict.
  for (auto at = t0_ + 5s; at < t0_ + 21s; at += 5s) {
    // Writes at 5, 10, 15 and 20 s. Counted from our own packets alone, a PINGREQ would not be due
    // before 40 s.
    admit(message("t"), at);
    EXPECT_TRUE(session_.Tick(at).send.empty());
  }
  // The broker was last heard at 1 s: 1 + 20 gives the PINGREQ at 21 s, and 1 + 30 the end at 31
  // s.
  EXPECT_EQ(session_.Tick(t0_ + 21s).send, bytesOf(Pingreq{}));
  ASSERT_TRUE(session_.Tick(t0_ + 31s).close);
}

// The interval in the CONNACK replaces the 20 s we asked for, and both timers follow it: a PINGREQ
// at 5 s and, with the CONNACK at 1 s, the loss at 1 + 7.5 = 8.5 s.
TEST_F(SessionTest, TakesTheBrokersKeepAlive) {
  connect({.serverKeepAlive = 5});
  EXPECT_EQ(session_.Limits().keepAlive, 5s);
  EXPECT_EQ(session_.Tick(t0_ + 5s).send, bytesOf(Pingreq{}));
  auto lost = session_.Tick(t0_ + 1s + 7500ms);
  ASSERT_TRUE(lost.close);
  EXPECT_EQ(lost.close->Text(), "keep-alive timeout: no packet from the broker for 7.5s");

  Session off(20s, t0_);
  // A keep-alive of 0 switches both timers off, so even a day of silence does not end the session.
  off.Receive(frameOf(bytesOf(Connack{.properties = {.serverKeepAlive = 0}})), t0_);
  EXPECT_EQ(off.Deadline(), TimePoint::max());
  EXPECT_FALSE(off.Tick(t0_ + 24h).close);
}

TEST_F(SessionTest, HandsBackEveryUnfinishedExchangeInOrder) {
  connect();
  for (auto topic : {"a", "b", "c", "d", "e"})
    admit(message(topic));
  // Topics a to e hold identifiers 1 to 5. Only a finishes its exchange, so four are left.
  receive(Pubrec{.packetId = 1});  // a: delivered
  receive(Pubcomp{.packetId = 1});
  // b: the broker has it but releases it only on a PUBREL that a new broker
  // session can no longer give, so it must go again.
  receive(Pubrec{.packetId = 2});
  receive(Pubrec{.packetId = 4});  // d: acknowledged out of order
  auto back = session_.TakeUnfinished();
  // The order is that of sending, not of acknowledgement: d comes after c although d has its
  // PUBREC and c has not.
  ASSERT_EQ(back.resend.size(), 4u);
  EXPECT_EQ(back.resend[0].Topic(), "b");
  EXPECT_EQ(back.resend[1].Topic(), "c");
  EXPECT_EQ(back.resend[2].Topic(), "d");
  EXPECT_EQ(back.resend[3].Topic(), "e");
  EXPECT_FALSE(back.dropped);
  // Taking the unfinished messages also ends the session, so none of them can go on in two places.
  EXPECT_TRUE(session_.Closed());
  // The first the broker never acknowledged is the one to try alone.
  EXPECT_FALSE(back.resend[0].Suspect());
  EXPECT_TRUE(back.resend[1].Suspect());
  EXPECT_FALSE(back.resend[3].Suspect());

  // On the next connection they start over as new messages.
  Session next(20s, t0_ + 1min);
  next.Receive(frameOf(bytesOf(Connack{})), t0_ + 1min);
  auto admission = next.Admit(back.resend[0], t0_ + 1min);
  const auto again = decodePublish(admission.bytes);
  EXPECT_EQ(again.topic, "b");
  // Identifiers belong to a session: b was 2 on the old one and is 1 here. DUP stays off because
  // this broker session has not seen the packet before.
  EXPECT_EQ(again.packetId, 1);
  EXPECT_FALSE(again.dup);
}

// A suspect is sent with nothing else in flight, so that if the broker ends the connection there
// is no doubt about which message caused it.
TEST_F(SessionTest, ASuspectGoesAloneAndHoldsBackTheRestUntilAcknowledged) {
  connect();
  admit(message("before"));
  auto suspect = message("suspect");
  suspect.SetSuspect(true);
  EXPECT_EQ(session_.Admit(suspect, t0_ + 1s).verdict, Verdict::kWait) << "one still in flight";
  receive(Pubrec{.packetId = 1});
  EXPECT_EQ(session_.Admit(suspect, t0_ + 1s).verdict, Verdict::kWait) << "until its PUBCOMP";
  receive(Pubcomp{.packetId = 1});
  const auto alone = decodePublish(admit(std::move(suspect)));
  EXPECT_EQ(alone.topic, "suspect");
  EXPECT_FALSE(session_.CanSend()) << "nothing follows it before the broker's verdict";
  auto after = message("after");
  EXPECT_EQ(session_.Admit(after, t0_ + 1s).verdict, Verdict::kWait);
  // The PUBREC is verdict enough: the broker has taken the message, so others may follow while its
  // PUBCOMP is still due. Before the suspect goes out the rule is stricter, and earlier exchanges
  // must be wholly finished.
  receive(Pubrec{.packetId = alone.packetId});
  EXPECT_TRUE(session_.CanSend());
  EXPECT_EQ(decodePublish(admit(std::move(after))).topic, "after");
}

// Brokers that refuse a message by ending the connection: the message first
// in line counts a refusal only when the broker itself ended the connection,
// and the third refusal in a row drops it. A bare close counts only against a
// message out alone: while several were in flight it says nothing of which
// (and may be the broker handing the session to another client).
TEST(SessionRefusals, OnlyConnectionsTheBrokerEndedCountAgainstTheFirstInLine) {
  const TimePoint t0 = TimePoint() + 1h;
  struct Case {
    std::string name;
    std::function<void(Session&)> end;
    std::vector<int> refusals;  // after each connection; dropped after the last when it is 3
  };
  // The returned function holds its own copy of the bytes, because it is stored in the case and
  // called later, and the frame only points into them.
  auto receiving = [t0](std::string bytes) {
    return [t0, bytes](Session& session) { session.Receive(frameOf(bytes), t0); };
  };
  // A DISCONNECT that speaks of a message counts from the first connection: 1, 2, 3. A bare close
  // gives 0, 1, 2, 3, because two messages are in flight the first time and the first in line goes
  // alone only from the second connection on.
  const Case cases[] = {
      {"DISCONNECT not authorised",
       receiving(bytesOf(Disconnect{.reason = ReasonCode::kNotAuthorized})),
       {1, 2, 3}},
      {"the broker closes the stream",
       [](Session& session) { session.PeerClosed(Error("EOF")); },
       {0, 1, 2, 3}},
      {"DISCONNECT server shutting down",
       receiving(bytesOf(Disconnect{.reason = ReasonCode::kServerShuttingDown})),
       {0, 0, 0, 0}},
      {"keep-alive timeout", [t0](Session& session) { session.Tick(t0 + 1h); }, {0, 0, 0, 0}},
      {"a network error", [](Session&) {}, {0, 0, 0, 0}},
      {"we refused a broken packet",
       [](Session& session) {
         // We end the session first, so the end of the stream that follows is the broker's answer
         // to that and not a refusal.
         session.Reject(PacketError{ReasonCode::kMalformedPacket, Error("malformed")});
         session.PeerClosed(Error("EOF"));
       },
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto poison = message("acl/denied");
    auto next = message("next");
    // Each turn is a new connection with a new Session. The refusal count travels in the message
    // itself, which is why the one handed back is what the next turn admits.
    for (std::size_t connection = 0; connection < c.refusals.size(); ++connection) {
      SCOPED_TRACE(connection);
      Session session(20s, t0);
      session.Receive(frameOf(bytesOf(Connack{})), t0);
      auto admitted = session.Admit(poison, t0);
      ASSERT_EQ(admitted.verdict, Verdict::kWrite);
      // Only on the first connection does a second message go out behind it. After that the first
      // is suspect, and Admit would make the other wait.
      if (!poison.Suspect()) {
        ASSERT_EQ(session.Admit(next, t0).verdict, Verdict::kWrite) << "pipelined";
      }
      c.end(session);
      const int before = poison.Suspect() ? poison.Refusals() : 0;
      auto left = session.TakeUnfinished();
      // judged tells whether this connection added a refusal: going from 1 to 2 does, staying at 0
      // does not.
      EXPECT_EQ(left.judged, c.refusals[connection] > before);
      const bool dropped = c.refusals[connection] == 3;
      EXPECT_EQ(left.dropped.has_value(), dropped);
      if (dropped) {
        EXPECT_EQ(left.dropped->topic, "acl/denied");
        EXPECT_THAT(left.dropped->reason, ::testing::StartsWith("refused by the broker: "));
        EXPECT_TRUE(left.resend.empty());
        // The message is gone, so there is nothing to offer to another connection.
        break;
      }
      ASSERT_FALSE(left.resend.empty());
      // Two messages come back only when both were sent.
      if (left.resend.size() == 2) next = std::move(left.resend[1]);
      poison = std::move(left.resend[0]);
      EXPECT_EQ(poison.Topic(), "acl/denied");
      EXPECT_TRUE(poison.Suspect());
      EXPECT_EQ(poison.Refusals(), c.refusals[connection]);
    }
  }
}

// Every DISCONNECT reason code of the standard's table, and one outside it:
// whether the broker ending a connection with it counts as a refusal of the
// message first in line. Only codes that speak of a message do.
TEST(SessionRefusals, OnlyDisconnectReasonsThatPointAtAMessageCount) {
  const TimePoint t0 = TimePoint() + 1h;
  struct Case {
    std::uint8_t code;
    bool counts;
  };
  const Case cases[] = {
      {0x00, false},  // normal disconnection
      {0x04, false},  // disconnect with will message
      {0x80, false},  // unspecified error
      {0x81, true},   // malformed packet
      {0x82, true},   // protocol error
      {0x83, false},  // implementation specific error
      {0x87, true},   // not authorized
      {0x89, false},  // server busy
      {0x8B, false},  // server shutting down
      {0x8D, false},  // keep alive timeout
      {0x8E, false},  // session taken over
      {0x8F, false},  // topic filter invalid
      {0x90, true},   // topic name invalid
      {0x93, false},  // receive maximum exceeded
      {0x94, false},  // topic alias invalid
      {0x95, true},   // packet too large
      {0x96, false},  // message rate too high
      {0x97, false},  // quota exceeded
      {0x98, false},  // administrative action
      {0x99, true},   // payload format invalid
      {0x9A, true},   // retain not supported
      {0x9B, true},   // QoS not supported
      {0x9C, false},  // use another server
      {0x9D, false},  // server moved
      {0x9E, false},  // shared subscriptions not supported
      {0x9F, false},  // connection rate exceeded
      {0xA0, false},  // maximum connect time
      {0xA1, false},  // subscription identifiers not supported
      {0xA2, false},  // wildcard subscriptions not supported
      {0xC7, false},  // not in the table
  };
  for (const auto& c : cases) {
    // The cast to int matters: a std::uint8_t would be printed as a character and not as a number.
    SCOPED_TRACE(::testing::Message() << "reason 0x" << std::hex << int{c.code});
    auto first = message("first");
    Session session(20s, t0);
    session.Receive(frameOf(bytesOf(Connack{})), t0);
    ASSERT_EQ(session.Admit(first, t0).verdict, Verdict::kWrite);
    // Built by hand so that a code outside the table can be sent too: the DISCONNECT type byte, a
    // remaining length of 1, then the code. The property length may be left out when the packet
    // ends there.
    const std::string disconnect{'\xE0', '\x01', static_cast<char>(c.code)};
    const auto reaction = session.Receive(frameOf(disconnect), t0);
    ASSERT_TRUE(reaction.close);
    EXPECT_EQ(reaction.disconnected, static_cast<ReasonCode>(c.code));
    session.PeerClosed(Error("EOF"));  // the close that follows adds nothing
    auto left = session.TakeUnfinished();
    ASSERT_EQ(left.resend.size(), 1u);
    // The message was out alone, where a bare close would count against it. A 0 here shows that
    // the DISCONNECT had already settled the matter.
    EXPECT_EQ(left.resend[0].Refusals(), c.counts ? 1 : 0);
    EXPECT_TRUE(left.resend[0].Suspect()) << "goes alone next time either way";
  }
}

// The first connection leaves the message with one refusal and suspect. On the second the broker
// takes it with a PUBREC, which clears both marks, so later failures are counted from zero.
TEST(SessionRefusals, AnAcknowledgementClearsTheRecord) {
  const TimePoint t0 = TimePoint() + 1h;
  auto suspect = message("x");
  Session first(20s, t0);
  first.Receive(frameOf(bytesOf(Connack{})), t0);
  first.Admit(suspect, t0);
  first.Receive(frameOf(bytesOf(Disconnect{.reason = ReasonCode::kNotAuthorized})), t0);
  // at() throws on an empty list, so a message that was not handed back fails the test here.
  suspect = std::move(first.TakeUnfinished().resend.at(0));
  ASSERT_EQ(suspect.Refusals(), 1);

  Session second(20s, t0);
  second.Receive(frameOf(bytesOf(Connack{})), t0);
  second.Admit(suspect, t0);
  second.Receive(frameOf(bytesOf(Pubrec{.packetId = 1})), t0);
  second.PeerClosed(Error("EOF"));  // before PUBCOMP: it goes again, but was not refused
  // The message was out alone and the broker closed the stream, which would otherwise be a
  // refusal. The PUBREC shows that the broker had accepted it.
  suspect = std::move(second.TakeUnfinished().resend.at(0));
  EXPECT_EQ(suspect.Refusals(), 0);
  EXPECT_FALSE(suspect.Suspect());
}

TEST_F(SessionTest, KeepsTheBytesBeingWrittenUntilTheNextAdmit) {
  connect();
  const std::string want = admit(message("x"));
  // The acknowledgements may be handled before the write completes.
  auto y = message("y");
  // Calls Admit directly, because the helper would copy the bytes and hide whether the session
  // keeps its own.
  const auto admission = session_.Admit(y, t0_);
  receive(Pubrec{.packetId = 2});
  receive(Pubcomp{.packetId = 2});
  // The exchange is over and the message no longer in flight, yet a write in progress may still be
  // reading these bytes.
  EXPECT_EQ(decodePublish(admission.bytes).topic, "y");
  EXPECT_EQ(decodePublish(want).topic, "x");
}

TEST_F(SessionTest, EndsOnTheBrokersDisconnect) {
  connect();
  auto reaction = receive(Disconnect{.reason = ReasonCode::kServerShuttingDown,
                                     .properties = {.reasonString = "maintenance"}});
  ASSERT_TRUE(reaction.close);
  EXPECT_EQ(reaction.close->Text(), "server disconnected (reason: 139): maintenance");
  EXPECT_EQ(reaction.disconnected, ReasonCode::kServerShuttingDown);
  EXPECT_TRUE(reaction.send.empty()) << "no DISCONNECT in answer to one";
  EXPECT_FALSE(session_.CanSend());
  // A packet already on its way may arrive after the end; it is ignored and not treated as an
  // error.
  EXPECT_TRUE(receive(Pingresp{}).send.empty()) << "nothing more once closed";

  Session other(20s, t0_);
  other.Receive(frameOf(bytesOf(Connack{})), t0_);
  // A DISCONNECT with an empty body stands for reason 0. The length is given to std::string
  // because the literal contains a zero byte, where it would otherwise stop.
  EXPECT_EQ(other.Receive(frameOf(std::string("\xE0\x00", 2)), t0_).close->Text(),
            "server disconnected (reason: 0)");
}

// A refusal in the CONNACK closes the session without a DISCONNECT in return, and the code is
// handed over in refused as well as in the text.
TEST_F(SessionTest, ReportsARefusedConnection) {
  auto reaction = receive(Connack{.reason = ReasonCode::kNotAuthorized,
                                  .properties = {.reasonString = "bad credentials"}});
  EXPECT_EQ(reaction.refused, ReasonCode::kNotAuthorized);
  ASSERT_TRUE(reaction.close);
  EXPECT_EQ(reaction.close->Text(),
            "server denied connect (reason: 135): failed to connect to server: bad credentials");
  EXPECT_TRUE(reaction.send.empty());
  EXPECT_FALSE(session_.Connected());

  Session bare(20s, t0_);
  // Without a reason string the text simply ends after the last colon and space.
  EXPECT_EQ(bare.Receive(frameOf(bytesOf(Connack{.reason = ReasonCode::kServerUnavailable})), t0_)
                .close->Text(),
            "server denied connect (reason: 136): failed to connect to server: ");
}

// Errors that we detect ourselves: the session closes with a text for the log and tells the broker
// why in a DISCONNECT.
TEST(SessionErrors, DisconnectOnMalformedOrUnexpectedPackets) {
  const TimePoint t0;
  struct Case {
    bool connected;
    std::string in;
    ReasonCode reason;
    std::string_view text;
  };
  // Malformed cases cannot be parsed, such as a CONNACK that ends after its flags byte or a SUBACK
  // without a reason code. Protocol errors are well formed but come at the wrong time: the second
  // SUBACK has its code, but the session expects none. The last two cases name identifier 1, which
  // is in flight at QoS 2 and waits for a PUBREC.
  const Case cases[] = {
      {false, bytesOf(Publish{.topic = "t"}), ReasonCode::kProtocolError,
       "protocol error: PUBLISH before CONNACK"},
      {false, std::string("\x20\x01\x00", 3), ReasonCode::kMalformedPacket,
       "malformed CONNACK packet: truncated reason code"},
      {false, bytesOf(Connack{.sessionPresent = true}), ReasonCode::kProtocolError,
       "protocol error: CONNACK with a session present"},
      {false, bytesOf(Connack{.properties = {.authenticationMethod = "x"}}),
       ReasonCode::kProtocolError,
       "protocol error: CONNACK with an authentication method we did not ask for"},
      {true, bytesOf(Connack{}), ReasonCode::kProtocolError,
       "protocol error: unexpected CONNACK from the broker"},
      {true, bytesOf(Auth{.reason = ReasonCode::kContinueAuthentication}),
       ReasonCode::kProtocolError, "protocol error: unexpected AUTH from the broker"},
      {true, std::string("\x90\x03\x00\x01\x00", 5), ReasonCode::kMalformedPacket,
       "malformed SUBACK packet: no reason codes"},
      {true, std::string("\x90\x04\x00\x01\x00\x00", 6), ReasonCode::kProtocolError,
       "protocol error: unexpected SUBACK from the broker"},
      {true, bytesOf(Pingreq{}), ReasonCode::kProtocolError,
       "protocol error: unexpected PINGREQ from the broker"},
      {true, std::string("\x51\x02\x00\x01", 4), ReasonCode::kMalformedPacket,
       "malformed PUBREC packet: reserved flags 1"},
      {true, bytesOf(Puback{.packetId = 1}), ReasonCode::kProtocolError,
       "protocol error: PUBACK for a QoS 2 message"},
      {true, bytesOf(Pubcomp{.packetId = 1}), ReasonCode::kProtocolError,
       "protocol error: PUBCOMP before PUBREC"},
  };
  for (const auto& c : cases) {
    Session session(20s, t0);
    if (c.connected) {
      session.Receive(frameOf(bytesOf(Connack{})), t0);
      auto m = message("t");
      session.Admit(m, t0);  // packet identifier 1, QoS 2
    }
    auto reaction = session.Receive(frameOf(c.in), t0);
    ASSERT_TRUE(reaction.close) << c.text;
    EXPECT_EQ(reaction.close->Text(), c.text);
    EXPECT_EQ(reaction.send, EncodeDisconnect(c.reason)) << c.text;
    EXPECT_TRUE(session.Closed());
    // An hour without a packet would be a keep-alive timeout on a live session. A closed one must
    // not report a second end.
    EXPECT_FALSE(session.Tick(t0 + 1h).close) << "a closed session stays quiet";
  }
}

TEST(SessionErrors, DisconnectsOnABrokenStreamAndOnRequest) {
  const TimePoint t0;
  Session session(20s, t0);
  // Reject takes the error found while cutting the stream. No CONNACK has arrived here, and the
  // broker is still told the reason.
  auto reaction = session.Reject({ReasonCode::kPacketTooLarge, Error("PUBLISH packet too large")});
  EXPECT_EQ(reaction.send, EncodeDisconnect(ReasonCode::kPacketTooLarge));
  EXPECT_EQ(reaction.close->Text(), "PUBLISH packet too large");

  Session orderly(20s, t0);
  orderly.Receive(frameOf(bytesOf(Connack{})), t0);
  // An orderly end has reason 0, which is left out, so the packet is just the type byte and a zero
  // length.
  EXPECT_EQ(orderly.Disconnect(), std::string("\xE0\x00", 2));
  EXPECT_FALSE(orderly.CanSend());
}

}  // namespace
}  // namespace wattlark::mqtt::client
