/*
 * Covers a PUBLISH that is encoded once and then patched in place, and the topic name rules it
 * shares with ValidateTopicName. Make checks topic and properties and builds the bytes with packet
 * identifier 0. SetPacketId and SetDup then change just their own part of those bytes, so the same
 * message can go out again on another connection without being encoded anew.
 */
#include "mqtt/client/packet/encoded_publish.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "mqtt/client/packet/decode.hpp"
#include "mqtt/client/packet/topic_name.hpp"

namespace wattlark::mqtt::client {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(EncodedPublish, EncodesOnceAndTakesEachConnectionsPacketId) {
  auto message = EncodedPublish::Make("a/b", "on", QoS::kExactlyOnce, true);
  ASSERT_TRUE(message);
  // The 00 00 after the topic keeps the place of the packet identifier. SetPacketId has to be
  // called before these bytes are sent, as 0 is not a valid identifier.
  EXPECT_EQ(ToHex(message->Bytes()), ToHex(Hex("35 0A 00 03 'a/b' 00 00 00 'on'")));
  EXPECT_EQ(message->Topic(), "a/b");
  EXPECT_EQ(message->Qos(), QoS::kExactlyOnce);
  EXPECT_TRUE(message->Retain());

  // The identifier goes in high byte first, and the length of the packet stays the same.
  message->SetPacketId(0xBEEF);
  EXPECT_EQ(message->PacketId(), 0xBEEF);
  EXPECT_EQ(ToHex(message->Bytes()), ToHex(Hex("35 0A 00 03 'a/b' BE EF 00 'on'")));
  message->SetDup(true);
  EXPECT_TRUE(message->Dup());
  EXPECT_EQ(message->Bytes()[0], '\x3D');
}

TEST(EncodedPublish, QoS0HasNoPacketIdField) {
  auto message = EncodedPublish::Make("t", "", QoS::kAtMostOnce, false);
  ASSERT_TRUE(message);
  // There is no field to fill at QoS 0, so the call must leave the bytes alone and PacketId()
  // stays 0.
  message->SetPacketId(7);
  EXPECT_EQ(ToHex(message->Bytes()), ToHex(Hex("30 04 00 01 't' 00")));
  EXPECT_EQ(message->PacketId(), 0);
}

TEST(EncodedPublish, CarriesProperties) {
  Properties properties{.messageExpiryInterval = 60, .contentType = "text/plain"};
  auto message = EncodedPublish::Make("t", "v", QoS::kAtLeastOnce, false, properties);
  ASSERT_TRUE(message);
  message->SetPacketId(1);
  auto decoded = DecodePacket(message->Bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Packet(Publish{.qos = QoS::kAtLeastOnce,
                                     .topic = "t",
                                     .packetId = 1,
                                     .properties = properties,
                                     .payload = "v"}));

  properties.topicAliasMaximum = 1;
  // Make reports the bare text, without the packet name that Encode puts in front.
  auto refused = EncodedPublish::Make("t", "v", QoS::kAtLeastOnce, false, properties);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Topic Alias Maximum is not allowed in PUBLISH");
}

TEST(TopicName, RefusesWhatABrokerWouldDisconnectFor) {
  for (std::string_view good : {"a", "/", "a/b/c", "homeassistant/sensor/linky/state", "é/ü €",
                                "$SYS/x", " ", "\u00A0\uFFFD"}) {
    // The check returns the error, if there is one, so false means the name is accepted.
    EXPECT_FALSE(ValidateTopicName(good)) << good;
  }
  struct Case {
    std::string topic;
    std::string_view text;
  };
  const std::string tooDeep =
      "invalid topic name \"" + std::string(201, '/') + "\": holds more than 200 \"/\"";
  // Characters that would not print are shown escaped, so a NUL comes out as \x00, and a name over
  // the length limit is not quoted at all.
  const Case cases[] = {
      {"", "invalid topic name \"\": empty"},
      {"a/+/c", "invalid topic name \"a/+/c\": holds the wildcard \"+\""},
      {"#", "invalid topic name \"#\": holds the wildcard \"#\""},
      {std::string("a\0b", 3), "invalid topic name \"a\\x00b\": holds U+0000"},
      {"\xFF", "invalid topic name \"\\xff\": not valid UTF-8"},
      {"\xED\xA0\x80", "invalid topic name \"\\xed\\xa0\\x80\": not valid UTF-8"},
      // What mosquitto answers with "malformed packet" and a close.
      {"a\nb", "invalid topic name \"a\\nb\": holds U+000A"},
      {"a\x7f", "invalid topic name \"a\\x7f\": holds U+007F"},
      {"a\u0085", "invalid topic name \"a\\u0085\": holds U+0085"},
      {"a\uFDD0", "invalid topic name \"a\\ufdd0\": holds U+FDD0"},
      {"a\U0001FFFE", "invalid topic name \"a\\U0001fffe\": holds U+1FFFE"},
      {std::string(65'536, 'a'), "invalid topic name: longer than 65535 bytes"},
      // mosquitto's TOPIC_HIERARCHY_LIMIT: 200 "/" pass, 201 close the connection.
      {std::string(201, '/'), tooDeep},
  };
  for (const auto& c : cases) {
    auto error = ValidateTopicName(c.topic);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->Text(), c.text);
    // Make has to refuse the same names with the same text.
    auto message = EncodedPublish::Make(c.topic, "v", QoS::kExactlyOnce, true);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().Text(), c.text);
  }
  // Both limits are inclusive: 65535 bytes and 200 "/" still pass.
  EXPECT_TRUE(EncodedPublish::Make(std::string(65'535, 'a'), "", QoS::kExactlyOnce, true));
  EXPECT_FALSE(ValidateTopicName(std::string(200, '/')));
}

}  // namespace
}  // namespace wattlark::mqtt::client
