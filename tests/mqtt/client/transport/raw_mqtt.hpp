#pragma once

// Just enough hand-written MQTT to prove that a transport reaches a broker:
// these tests must not depend on the client's own codec.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "mqtt/client/transport/transport.hpp"

namespace wattlark::mqtt::transport {

// CONNECT, protocol version 5, clean start off, keep-alive 60 s, no
// properties, empty client identifier (the broker assigns one).
inline constexpr std::array<std::uint8_t, 15> kRawConnect = {
    0x10, 0x0d, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00};

// Reads one whole packet, `chunk` bytes at most per read, so that small
// chunks cut it at every byte.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> ReadRawPacket(Transport& transport,
                                                                        std::size_t chunk = 64) {
  std::vector<std::uint8_t> packet;
  std::size_t want = 2;  // first byte and the first length byte
  for (;;) {
    if (packet.size() >= 2) {
      // Remaining Length: a variable-byte integer after the first byte.
      std::size_t length = 0, shift = 0, i = 1;
      for (; i < packet.size() && i <= 4; ++i, shift += 7) {
        length |= static_cast<std::size_t>(packet[i] & 0x7f) << shift;
        if ((packet[i] & 0x80) == 0) break;
      }
      want = i < packet.size() ? i + 1 + length : packet.size() + 1;
    }
    if (packet.size() >= want) co_return packet;
    std::array<std::uint8_t, 256> buffer{};
    const std::size_t room = std::min({chunk, buffer.size(), want - packet.size()});
    auto n = co_await transport.ReadSome(asio::buffer(buffer.data(), room));
    if (!n) co_return Fail(n.error());
    packet.insert(packet.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sends kRawConnect and returns the broker's first packet, the CONNACK.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> RawConnect(Transport& transport,
                                                                     std::size_t chunk = 64) {
  if (auto error = co_await transport.WriteAll(asio::buffer(kRawConnect))) {
    co_return Fail(*error);
  }
  co_return co_await ReadRawPacket(transport, chunk);
}

// Reads until the stream fails and returns that failure.
inline asio::awaitable<Error> ReadUntilFailure(Transport& transport) {
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    auto n = co_await transport.ReadSome(asio::buffer(buffer));
    if (!n) co_return n.error();
  }
}

}  // namespace wattlark::mqtt::transport
