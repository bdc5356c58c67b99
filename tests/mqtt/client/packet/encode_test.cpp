/*
 * Compares encoded packets with hand-written bytes, and refused packets with the exact error text.
 * The byte-exact CONNECT cases start from ourConnect and vary the credentials and the will, so the
 * difference between two expected strings is what those fields put on the wire. Both sides of a
 * byte comparison pass through ToHex, so a mismatch prints as readable hex, not as raw bytes.
 */
#include "mqtt/client/packet/encode.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace wattlark::mqtt::client {
namespace {

using testing::Hex;
using testing::ToHex;

// The CONNECT the publisher sends: version 5, clean start on, keep-alive 20 s,
// Session Expiry Interval 60 s, the client identifier derived from the device
// id, and the will: "offline" retained at QoS 1 on the availability topic.
Connect ourConnect() {
  Connect c;
  c.cleanStart = true;
  c.keepAlive = 20;
  c.properties.sessionExpiryInterval = 60;
  // 23 bytes, hence the length 00 17 in the expected bytes.
  c.clientId = "wattlark0123456789abcde";
  c.will =
      Will{.qos = QoS::kAtLeastOnce, .retain = true, .topic = "wl/available", .payload = "offline"};
  return c;
}

TEST(Encode, ConnectIsByteExact) {
  struct Case {
    std::string_view name;
    std::optional<std::string> user, password;
    bool will;
    std::string_view want;
  };
  // The will accounts for flags 2C (retain 20, QoS 1 08, will present 04), clean start adds 02, a
  // user name 80 and a password 40. The remaining length follows the fields: 41 without
  // credentials, 45 with the four bytes of 00 02 'ha', 4D with the eight of 00 06 's3cret' on top,
  // and 29 once the 24 bytes of the will are gone.
  const Case cases[] = {
      {"anonymous", std::nullopt, std::nullopt, true,
       // type, remaining length; "MQTT", level 5, flags (will retain, will
       // QoS 1, will, clean start), keep-alive 20; properties: Session Expiry
       // Interval 60; client identifier; no will properties, will topic, will
       // payload.
       "10 41  00 04 'MQTT' 05 2E 00 14  05 11 00 00 00 3C  00 17 'wattlark0123456789abcde'"
       "  00  00 0C 'wl/available'  00 07 'offline'"},
      {"user and password", "ha", "s3cret", true,
       "10 4D  00 04 'MQTT' 05 EE 00 14  05 11 00 00 00 3C  00 17 'wattlark0123456789abcde'"
       "  00  00 0C 'wl/available'  00 07 'offline'  00 02 'ha'  00 06 's3cret'"},
      {"user only", "ha", std::nullopt, true,
       "10 45  00 04 'MQTT' 05 AE 00 14  05 11 00 00 00 3C  00 17 'wattlark0123456789abcde'"
       "  00  00 0C 'wl/available'  00 07 'offline'  00 02 'ha'"},
      // After a broker refused the will: clean start alone.
      {"no will", std::nullopt, std::nullopt, false,
       "10 29  00 04 'MQTT' 05 02 00 14  05 11 00 00 00 3C  00 17 'wattlark0123456789abcde'"},
  };
  for (const auto& c : cases) {
    Connect connect = ourConnect();
    connect.userName = c.user;
    connect.password = c.password;
    if (!c.will) connect.will.reset();
    auto bytes = Encode(connect);
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().Text();
    EXPECT_EQ(ToHex(*bytes), ToHex(Hex(c.want))) << c.name;
  }
}

TEST(Encode, PublishQoS2RetainedIsByteExact) {
  Publish p{
      .qos = QoS::kExactlyOnce, .retain = true, .topic = "a/b", .packetId = 1, .payload = "on"};
  // DUP 0, QoS 2, RETAIN 1; topic; packet identifier; no properties; payload.
  EXPECT_EQ(ToHex(*Encode(p)), ToHex(Hex("35 0A  00 03 'a/b'  00 01  00  'on'")));
  // DUP is bit 08 of the first byte, so 35 becomes 3D and nothing else moves.
  p.dup = true;
  EXPECT_EQ(ToHex(*Encode(p)), ToHex(Hex("3D 0A  00 03 'a/b'  00 01  00  'on'")));
}

TEST(Encode, TakesTheShortestFormsWithoutProperties) {
  struct Case {
    std::string bytes;
    std::string_view want;
  };
  // A success reason is left out, as in 40 02 00 07, while a failure is appended, as in 70 03 00
  // 07 92. The 2 in 62 is the flag value a PUBREL must carry. None of these packets has a property
  // length.
  const Case cases[] = {
      {*Encode(Pubrel{.packetId = 1}), "62 02 00 01"},
      {*Encode(Pubrec{.packetId = 0x1234, .reason = ReasonCode::kQuotaExceeded}), "50 03 12 34 97"},
      {EncodePublishResponse(PacketType::kPubcomp, 7, ReasonCode::kPacketIdentifierNotFound),
       "70 03 00 07 92"},
      {EncodePublishResponse(PacketType::kPuback, 7, ReasonCode::kSuccess), "40 02 00 07"},
      {*Encode(Disconnect{}), "E0 00"},
      {EncodeDisconnect(ReasonCode::kMalformedPacket), "E0 01 81"},
      {*Encode(Auth{.reason = ReasonCode::kContinueAuthentication}), "F0 01 18"},
      {Encode(Pingreq{}), "C0 00"},
      {Encode(Pingresp{}), "D0 00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToHex(c.bytes), ToHex(Hex(c.want)));
}

TEST(Encode, RefusesWhatCannotBeSentWithoutShowingValues) {
  // The password is valid here, so the error comes from the user name alone: C3 needs a
  // continuation byte after it, and 28 is none.
  Connect badUser = ourConnect();
  badUser.userName = std::string("\xC3\x28", 2);
  badUser.password = "hunter2";
  Connect longPassword = ourConnect();
  longPassword.password = std::string(70'000, 'p');
  Connect wrongProperty = ourConnect();
  wrongProperty.properties.maximumQos = 1;
  Connack zeroReceiveMaximum;
  zeroReceiveMaximum.properties.receiveMaximum = 0;

  struct Case {
    Result<std::string> result;
    std::string_view want;
  };
  // For credentials the text names just the field at fault, while a bad topic name is quoted. The
  // QoS 1 PUBLISH fails because its packet identifier was never set.
  const Case cases[] = {
      {Encode(badUser), "CONNECT: user name is not valid UTF-8 or holds U+0000"},
      {Encode(longPassword), "CONNECT: password is longer than 65535 bytes"},
      {Encode(wrongProperty), "CONNECT: Maximum QoS is not allowed in CONNECT"},
      {Encode(zeroReceiveMaximum), "CONNACK: Receive Maximum is 0"},
      {Encode(Publish{.qos = QoS::kAtLeastOnce, .topic = "t"}),
       "PUBLISH: packet identifier or DUP flag does not fit QoS 1"},
      {Encode(Publish{.topic = "a/#"}),
       "PUBLISH: invalid topic name \"a/#\": holds the wildcard \"#\""},
      {Encode(Puback{}), "PUBACK: packet identifier 0"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.want;
    EXPECT_EQ(c.result.error().Text(), c.want);
    EXPECT_EQ(c.result.error().Text().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client
