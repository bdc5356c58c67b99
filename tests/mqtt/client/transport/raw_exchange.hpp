#pragma once

// Raw packets over a transport, to prove that it reaches a broker. The
// packets are those of support/raw_mqtt.hpp: these tests must not depend on
// the client's own codec.

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/transport/transport.hpp"
#include "support/raw_mqtt.hpp"

namespace wattlark::testing {

namespace asio = boost::asio;
using mqtt::client::transport::Transport;

// CONNECT with clean start off and a keep-alive of 60 s.
inline const std::string kRawConnect =
    RawConnectPacket({.cleanStart = false, .keepAlive = 60, .login = std::nullopt});

// Reads one whole packet, `chunk` bytes at most per read, so that small
// chunks cut it at every byte.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> ReadRawPacket(Transport& transport,
                                                                        std::size_t chunk = 64) {
  std::vector<std::uint8_t> packet;
  std::size_t want = 2;  // first byte and the first length byte
  for (;;) {
    const auto size = RawPacketSize(
        std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
    if (packet.size() >= 2) want = size ? *size : packet.size() + 1;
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

}  // namespace wattlark::testing
