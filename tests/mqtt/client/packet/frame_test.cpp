/*
 * Feeds hand-written MQTT bytes to a FrameSplitter and checks where it cuts them into packets.
 * Append adds bytes and Next hands out one packet, nothing yet, or an error. The stream tests
 * drain after each Append and compare the rebuilt packets with the input, so neither order nor
 * bytes may change. The error tests check the reason code.
 */
#include "mqtt/client/packet/frame.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "support/raw_mqtt.hpp"

namespace wattlark::mqtt::client {
namespace {

using testing::Hex;
using testing::RawPacket;

// Whole packets as the splitter returns them, re-assembled.
std::vector<std::string> drain(FrameSplitter& splitter) {
  std::vector<std::string> packets;
  for (;;) {
    // Next has three outcomes: an error, success with nothing inside (more bytes are needed), or a
    // packet. Only the last keeps the loop going, since one Append may complete several packets.
    auto next = splitter.Next();
    EXPECT_TRUE(next) << next.error().error.Text();
    if (!next || !*next) return packets;
    packets.push_back(RawPacket((*next)->header, (*next)->body));
  }
}

const std::vector<std::string> kStream = {
    Hex("20 09 00 00 06 21 00 01 13 00 05"),                       // CONNACK with properties
    Hex("50 02 00 01"),                                            // PUBREC
    Hex("D0 00"),                                                  // PINGRESP: empty body
    RawPacket(0x30, Hex("00 01 't' 00") + std::string(300, 'x')),  // two-byte remaining length
    Hex("E0 01 8B"),                                               // DISCONNECT
};

TEST(FrameSplitter, CutsAStreamFedOneByteAtATime) {
  FrameSplitter splitter;
  std::vector<std::string> got;
  for (const auto& packet : kStream) {
    for (char byte : packet) {
      // The view points at a loop variable that changes on the next turn, so the splitter has to
      // keep the byte itself.
      splitter.Append(std::string_view(&byte, 1));
      for (auto& whole : drain(splitter))
        got.push_back(std::move(whole));
    }
  }
  EXPECT_EQ(got, kStream);
}

TEST(FrameSplitter, CutsAStreamArrivingAtOnceOrInOddChunks) {
  std::string stream;
  for (const auto& packet : kStream)
    stream += packet;
  // With 7, the third chunk holds the last byte of PUBREC, the whole PINGRESP and the first four
  // bytes of PUBLISH.
  for (std::size_t chunk : {stream.size(), std::size_t{7}, std::size_t{2}}) {
    FrameSplitter splitter;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      splitter.Append(std::string_view(stream).substr(at, chunk));
      for (auto& whole : drain(splitter))
        got.push_back(std::move(whole));
    }
    EXPECT_EQ(got, kStream) << "chunks of " << chunk;
  }
}

TEST(FrameSplitter, RefusesAnOversizedPacketBeforeItsBody) {
  FrameSplitter splitter(100);
  splitter.Append(RawPacket(0x30, std::string(98, 'x')));  // 100 bytes in all: accepted
  auto first = splitter.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->body.size(), 98u);

  // 0x63 is 99, and the two header bytes make it 101, so the header alone is enough to refuse.
  splitter.Append(Hex("30 63"));  // announces 101 bytes
  auto next = splitter.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().reason, ReasonCode::kPacketTooLarge);
  EXPECT_EQ(next.error().error.Text(),
            "PUBLISH packet too large: 101 bytes, more than the 100 we accept");
  splitter.Append(std::string(99, 'x'));
  EXPECT_FALSE(splitter.Next()) << "a broken stream stays broken";
}

TEST(FrameSplitter, RefusesAnInvalidRemainingLength) {
  // The first length runs to a fifth byte; the second spends two bytes on 0.
  for (std::string_view hex : {"30 FF FF FF FF 01", "D0 80 00"}) {
    FrameSplitter splitter;
    splitter.Append(Hex(hex));
    auto next = splitter.Next();
    ASSERT_FALSE(next) << hex;
    EXPECT_EQ(next.error().reason, ReasonCode::kMalformedPacket);
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client
