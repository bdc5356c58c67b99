/*
 * Tests DecodePacket from both sides: packets it has to read, and bytes it has to refuse with a
 * fixed reason code and text. Packets built here go through encodeAny and back, which shows that
 * encoder and decoder agree. Bytes written out by hand with Hex, RawPacket and PropertyList check
 * the decoder alone, so a mistake the two share still shows up. The two property builders feed
 * several tests, so a value changed there changes what each of those tests expects.
 */
#include "mqtt/client/packet/decode.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "support/raw_mqtt.hpp"

namespace wattlark::mqtt::client {
namespace {

using testing::Hex;
using testing::PropertyList;
using testing::RawPacket;
using testing::ToHex;

// Calls the Encode overload that fits the alternative the variant holds. The branch is picked at
// compile time, so a packet type without an overload still compiles here and gives an error
// instead.
Result<std::string> encodeAny(const Packet& packet) {
  return std::visit(
      []<class T>(const T& p) -> Result<std::string> {
        if constexpr (requires { Encode(p); }) {
          return Encode(p);
        } else {
          return Fail(Error("not encodable"));
        }
      },
      packet);
}

// These values must match the hand-written bytes in ReadsEveryConnackPropertyFromTheWire, entry by
// entry; a property added here needs its bytes added there.
Properties everyConnackProperty() {
  Properties p;
  p.sessionExpiryInterval = 60;
  p.assignedClientIdentifier = "auto-1";
  p.serverKeepAlive = 30;
  p.authenticationMethod = "SCRAM";
  // The explicit length keeps the leading NUL, at which a plain C string would end. FF never
  // occurs in valid UTF-8, so this also shows that authentication data is not checked as text.
  p.authenticationData = std::string("\x00\xFF", 2);
  p.responseInformation = "ri";
  p.serverReference = "other:1883";
  p.reasonString = "ok";
  p.receiveMaximum = 10;
  p.topicAliasMaximum = 5;
  p.maximumQos = 1;
  p.retainAvailable = 0;
  // The same name twice is legal for user properties, and both pairs have to come back in this
  // order.
  p.userProperties = {{"k", "v"}, {"k", "w"}};
  p.maximumPacketSize = 4096;
  p.wildcardSubscriptionAvailable = 0;
  p.subscriptionIdentifierAvailable = 1;
  p.sharedSubscriptionAvailable = 0;
  return p;
}

// Holds just properties that a will and a PUBLISH may both carry, as both use it. What belongs to
// one of them alone is added by the test: Will Delay Interval for the will, Topic Alias and
// Subscription Identifier for the PUBLISH.
Properties everyMessageProperty() {
  Properties p;
  p.payloadFormatIndicator = 1;
  p.messageExpiryInterval = 3600;
  p.contentType = "text/plain";
  p.responseTopic = "r/t";
  p.correlationData = std::string("\x01\x00\x02", 3);
  // Two-byte characters, so a length counted in characters instead of bytes would break the round
  // trip.
  p.userProperties = {{"é", "ü"}};
  return p;
}

TEST(Decode, RoundTripsEveryPacketWeEncode) {
  // 65535 is the largest keep-alive its two bytes can hold. The password starts with a NUL byte,
  // which a user name could not: passwords are binary data, user names UTF-8 text without U+0000.
  Connect full{.cleanStart = true,
               .keepAlive = 65535,
               .clientId = "c",
               .userName = "u",
               .password = std::string("\x00p", 2)};
  full.properties.sessionExpiryInterval = 60;
  full.properties.receiveMaximum = 20;
  full.properties.maximumPacketSize = 1 << 20;
  full.properties.topicAliasMaximum = 0;
  full.properties.requestProblemInformation = 0;
  full.properties.requestResponseInformation = 1;
  full.properties.authenticationMethod = "m";
  full.properties.authenticationData = "d";
  full.properties.userProperties = {{"a", "b"}};
  Will will{.qos = QoS::kAtLeastOnce, .retain = true, .topic = "w", .payload = "bye"};
  will.properties = everyMessageProperty();
  will.properties.willDelayInterval = 5;
  full.will = will;

  Publish withProperties{.qos = QoS::kAtLeastOnce, .topic = "t", .packetId = 9, .payload = "x"};
  withProperties.properties = everyMessageProperty();
  withProperties.properties.topicAlias = 3;
  withProperties.properties.subscriptionIdentifiers = {1, kMaxVarInt};

  Properties reason;
  reason.reasonString = "why";
  reason.userProperties = {{"k", "v"}};
  Properties disconnect = reason;
  disconnect.sessionExpiryInterval = 0;
  disconnect.serverReference = "elsewhere";

  // The 300-byte payload makes the remaining length 2 + 5 + 2 + 1 + 300 = 310 (topic length,
  // topic, packet identifier, property length, payload). That is past 127, so it takes two bytes,
  // B6 02. The Pubcomp with properties needs its success code written out, although it is the
  // default, because the properties come after it.
  const Packet cases[] = {
      Connect{},
      full,
      Connack{.sessionPresent = true},
      Connack{.reason = ReasonCode::kNotAuthorized, .properties = everyConnackProperty()},
      Publish{.topic = "a", .payload = ""},
      Publish{.dup = true,
              .qos = QoS::kExactlyOnce,
              .retain = true,
              .topic = "a/b/c",
              .packetId = 65535,
              .payload = std::string(300, '\0')},
      withProperties,
      Puback{.packetId = 1},
      Puback{.packetId = 2, .reason = ReasonCode::kNoMatchingSubscribers},
      Pubrec{.packetId = 3, .reason = ReasonCode::kQuotaExceeded, .properties = reason},
      Pubrel{.packetId = 4},
      Pubrel{.packetId = 5, .reason = ReasonCode::kPacketIdentifierNotFound, .properties = reason},
      Pubcomp{.packetId = 6},
      Pubcomp{.packetId = 7, .properties = reason},
      Pingreq{},
      Pingresp{},
      Disconnect{},
      Disconnect{.reason = ReasonCode::kServerShuttingDown},
      Disconnect{.reason = ReasonCode::kSessionTakenOver, .properties = disconnect},
      Auth{},
      Auth{.reason = ReasonCode::kContinueAuthentication,
           .properties = {.authenticationMethod = "m", .authenticationData = "d"}},
  };
  for (const auto& packet : cases) {
    auto bytes = encodeAny(packet);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto decoded = DecodePacket(*bytes);
    ASSERT_TRUE(decoded) << PacketTypeName(TypeOf(packet)) << ": " << decoded.error().error.Text();
    EXPECT_EQ(*decoded, packet) << PacketTypeName(TypeOf(packet)) << " " << ToHex(*bytes);
  }
}

TEST(Decode, ReadsEveryConnackPropertyFromTheWire) {
  // Each entry is an identifier followed by its value: 11 00 00 00 3C is Session Expiry Interval
  // 60, 27 00 00 10 00 is Maximum Packet Size 4096. Strings and binary data carry a two-byte
  // length first, as in 12 00 06 'auto-1'.
  const std::string list =
      Hex("11 00 00 00 3C  12 00 06 'auto-1'  13 00 1E  15 00 05 'SCRAM'  16 00 02 00 FF"
          "  1A 00 02 'ri'  1C 00 0A 'other:1883'  1F 00 02 'ok'  21 00 0A  22 00 05  24 01  25 00"
          "  26 00 01 'k' 00 01 'v'  26 00 01 'k' 00 01 'w'  27 00 00 10 00  28 00  29 01  2A 00");
  // The body starts with acknowledge flags 00 and reason code 87, not authorized; RawPacket and
  // PropertyList put the lengths in front.
  auto decoded = DecodePacket(RawPacket(0x20, Hex("00 87") + PropertyList(list)));
  ASSERT_TRUE(decoded) << decoded.error().error.Text();
  EXPECT_EQ(*decoded, Packet(Connack{.reason = ReasonCode::kNotAuthorized,
                                     .properties = everyConnackProperty()}));
}

TEST(Decode, AcceptsTheShortForms) {
  struct Case {
    std::string_view hex;
    Packet want;
  };
  // Trailing fields may be missing. 50 02 00 01 ends after the packet identifier and reads as
  // success, 50 03 00 01 10 ends after the reason code, and 70 04 00 01 92 00 spells out an empty
  // property list. SUBACK and UNSUBACK carry a property length, here 00, and then one reason code
  // per topic filter.
  const Case cases[] = {
      {"E0 00", Disconnect{}},
      {"E0 01 8B", Disconnect{.reason = ReasonCode::kServerShuttingDown}},
      {"E0 02 8E 00", Disconnect{.reason = ReasonCode::kSessionTakenOver}},
      {"F0 00", Auth{}},
      {"50 02 00 01", Pubrec{.packetId = 1}},
      {"50 03 00 01 10", Pubrec{.packetId = 1, .reason = ReasonCode::kNoMatchingSubscribers}},
      {"70 04 00 01 92 00",
       Pubcomp{.packetId = 1, .reason = ReasonCode::kPacketIdentifierNotFound}},
      {"90 04 00 01 00 01", Suback{.packetId = 1, .reasons = {ReasonCode::kGrantedQoS1}}},
      {"B0 05 00 02 00 00 11",
       Unsuback{.packetId = 2,
                .reasons = {ReasonCode::kSuccess, ReasonCode::kNoSubscriptionExisted}}},
  };
  for (const auto& c : cases) {
    auto decoded = DecodePacket(Hex(c.hex));
    ASSERT_TRUE(decoded) << c.hex << ": " << decoded.error().error.Text();
    EXPECT_EQ(*decoded, c.want) << c.hex;
  }
}

// Each case fixes the reason code and the full text, so a reworded decoder message has to be
// changed here too.
TEST(Decode, RefusesMalformedAndForbiddenInput) {
  constexpr auto kMalformed = ReasonCode::kMalformedPacket;
  constexpr auto kProtocol = ReasonCode::kProtocolError;
  // Puts a property list into an otherwise valid CONNACK, so a failure can come only from the
  // list. The list 24 02 becomes 20 05 00 00 02 24 02: five bytes follow the header, the last two
  // being the property.
  auto connack = [](std::string_view list) {
    return RawPacket(0x20, Hex("00 00") + PropertyList(Hex(list)));
  };
  struct Case {
    std::string bytes;
    ReasonCode reason;
    std::string_view text;
  };
  // 83 80 80 80 01 is a length of five bytes where four are the limit, and 80 00 is a 0 that has
  // to take one byte. 9F 00 is identifier 1F stretched to two bytes in the same way. In the first
  // byte of a PUBLISH, 36 sets both QoS bits and 38 sets DUP at QoS 0. C3 opens a two-byte UTF-8
  // character that 28 cannot finish.
  const Case cases[] = {
      // Framing.
      {Hex("20 83 80 80 80 01"), kMalformed, "malformed CONNACK packet: invalid remaining length"},
      {Hex("D0 80 00"), kMalformed, "malformed PINGRESP packet: invalid remaining length"},
      {Hex("40 05 00 01"), kMalformed,
       "malformed PUBACK packet: remaining length 5 but 2 bytes follow"},
      {Hex("00 00"), kMalformed, "malformed packet: reserved packet type 0"},
      {Hex("82 00"), kProtocol, "protocol error in SUBSCRIBE packet: a client never receives one"},
      // Reserved flag bits.
      {Hex("51 02 00 01"), kMalformed, "malformed PUBREC packet: reserved flags 1"},
      {Hex("60 02 00 01"), kMalformed, "malformed PUBREL packet: reserved flags 0"},
      {Hex("D2 00"), kMalformed, "malformed PINGRESP packet: reserved flags 2"},
      {Hex("36 04 00 01 'a' 00"), kMalformed, "malformed PUBLISH packet: QoS 3"},
      {Hex("38 04 00 01 'a' 00"), kMalformed, "malformed PUBLISH packet: DUP flag set at QoS 0"},
      {Hex("20 03 02 00 00"), kMalformed,
       "malformed CONNACK packet: reserved acknowledge flags set"},
      // Lengths beyond the bytes present.
      {Hex("20 01 00"), kMalformed, "malformed CONNACK packet: truncated reason code"},
      {Hex("20 02 00 00"), kMalformed, "malformed CONNACK packet: truncated property length"},
      {Hex("20 03 00 00 05"), kMalformed, "malformed CONNACK packet: truncated properties"},
      {connack("1F 00 05 'ok'"), kMalformed, "malformed CONNACK packet: truncated Reason String"},
      {connack("24"), kMalformed, "malformed CONNACK packet: truncated Maximum QoS"},
      {Hex("30 03 00 05 'a'"), kMalformed, "malformed PUBLISH packet: truncated topic name"},
      {Hex("32 04 00 01 'a' 00"), kMalformed,
       "malformed PUBLISH packet: truncated packet identifier"},
      // Bytes left over.
      {Hex("D0 01 00"), kMalformed, "malformed PINGRESP packet: 1 unexpected bytes at the end"},
      {Hex("40 05 00 01 00 00 FF"), kMalformed,
       "malformed PUBACK packet: 1 unexpected bytes at the end"},
      // Properties.
      {connack("05 00"), kMalformed, "malformed CONNACK packet: unknown property identifier 5"},
      {connack("00"), kMalformed, "malformed CONNACK packet: unknown property identifier 0"},
      {connack("9F 00 00 01"), kMalformed,
       "malformed CONNACK packet: invalid variable byte integer in property identifier"},
      {connack("23 00 01"), kMalformed,
       "malformed CONNACK packet: Topic Alias is not allowed in CONNACK"},
      {Hex("40 06 00 01 00 02 24 01"), kMalformed,
       "malformed PUBACK packet: Maximum QoS is not allowed in PUBACK"},
      {connack("21 00 0A 21 00 0A"), kProtocol,
       "protocol error in CONNACK packet: Receive Maximum appears more than once"},
      {connack("1F 00 00 1F 00 00"), kProtocol,
       "protocol error in CONNACK packet: Reason String appears more than once"},
      {connack("21 00 00"), kProtocol, "protocol error in CONNACK packet: Receive Maximum is 0"},
      {connack("27 00 00 00 00"), kProtocol,
       "protocol error in CONNACK packet: Maximum Packet Size is 0"},
      {connack("24 02"), kProtocol,
       "protocol error in CONNACK packet: Maximum QoS is 2, not 0 or 1"},
      {connack("25 07"), kProtocol,
       "protocol error in CONNACK packet: Retain Available is 7, not 0 or 1"},
      // Strings.
      {connack("1F 00 02 C3 28"), kMalformed,
       "malformed CONNACK packet: Reason String is not valid UTF-8 or holds U+0000"},
      {connack("12 00 03 ED A0 80"), kMalformed,  // a surrogate
       "malformed CONNACK packet: Assigned Client Identifier is not valid UTF-8 or holds U+0000"},
      {connack("26 00 01 00 00 00"), kMalformed,
       "malformed CONNACK packet: User Property name is not valid UTF-8 or holds U+0000"},
      {Hex("30 04 00 01 FF 00"), kMalformed,
       "malformed PUBLISH packet: topic name is not valid UTF-8 or holds U+0000"},
      // Rules of the packets.
      {Hex("40 02 00 00"), kProtocol, "protocol error in PUBACK packet: packet identifier 0"},
      {Hex("30 06 00 03 'a/#' 00"), kProtocol,
       "protocol error in PUBLISH packet: topic name holds a wildcard"},
      {Hex("30 03 00 00 00"), kProtocol,
       "protocol error in PUBLISH packet: empty topic name without a Topic Alias"},
      {Hex("20 03 01 80 00"), kProtocol,
       "protocol error in CONNACK packet: session present with a failure reason code"},
      {Hex("90 03 00 01 00"), kMalformed, "malformed SUBACK packet: no reason codes"},
      {Hex("10 0D 00 04 'MQTT' 04 02 00 3C 00 00 00"), ReasonCode::kUnsupportedProtocolVersion,
       "unsupported protocol \"MQTT\" level 4"},
      {Hex("10 0D 00 04 'MQTT' 05 01 00 3C 00 00 00"), kMalformed,
       "malformed CONNECT packet: reserved connect flag set"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodePacket(c.bytes);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().reason, c.reason) << c.text;
    EXPECT_EQ(decoded.error().error.Text(), c.text);
  }
}

// Every packet cut short anywhere, reframed so that the remaining length
// matches what is left: decoding never reads past the bytes present (the
// sanitizer builds check that), and what decodes is never the original.
TEST(Decode, SurvivesTruncationAnywhere) {
  const Packet packets[] = {
      Connect{.keepAlive = 20,
              .properties = {.sessionExpiryInterval = 60},
              .will = Will{.topic = "w", .payload = "x"},
              .userName = "u",
              .password = "p"},
      Connack{.properties = everyConnackProperty()},
      Publish{.qos = QoS::kExactlyOnce,
              .topic = "a/b",
              .packetId = 1,
              .properties = everyMessageProperty(),
              .payload = "12345"},
      Pubrec{
          .packetId = 1, .reason = ReasonCode::kQuotaExceeded, .properties = {.reasonString = "r"}},
      Disconnect{.reason = ReasonCode::kServerShuttingDown, .properties = {.reasonString = "bye"}},
  };
  for (const auto& packet : packets) {
    const std::string whole = *encodeAny(packet);
    const auto frame = *ParseFrame(whole);
    // Stops one short of the full body, which would decode to the original.
    for (std::size_t cut = 0; cut < frame.body.size(); ++cut) {
      const std::string body(frame.body.substr(0, cut));
      auto decoded = DecodePacket(RawPacket(frame.header, body));
      // A cut can leave a shorter packet that is valid in itself: the PUBREC cut to its two
      // identifier bytes reads as success, and the PUBLISH cut inside its payload just has a
      // shorter payload.
      if (decoded) {
        EXPECT_NE(*decoded, packet) << "cut at " << cut;
      } else {
        EXPECT_EQ(decoded.error().reason, ReasonCode::kMalformedPacket)
            << decoded.error().error.Text();
      }
      // Here the original remaining length stays and cut + 1 bytes are missing, from one byte up
      // to the whole body, so decoding has to fail each time, even where the reframed body above
      // was accepted.
      EXPECT_FALSE(DecodePacket(std::string_view(whole).substr(0, whole.size() - cut - 1)));
    }
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client
