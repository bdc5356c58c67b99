#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/client/packet/packets.hpp"
#include "mqtt/client/publish_queue.hpp"
#include "mqtt/client/time/clock.hpp"
#include "mqtt/client/transport/connect.hpp"
#include "mqtt/client/transport/proxy_settings.hpp"
#include "mqtt/client/transport/transport.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt::client {

// What opens the byte stream of each connection attempt: transport::Connect's
// contract, plus the executor of the client's io_context, so that a test can
// run an in-memory peer on it. The attempt must be over by the deadline.
using Connector =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<transport::Transport>>>(
        const boost::asio::any_io_executor& executor, const platform::Url& url,
        const transport::ProxySettings& proxies, TimePoint deadline)>;

// The real one: TCP, TLS or WebSocket, through the proxies given.
inline Connector NetworkConnector() {
  return [](const boost::asio::any_io_executor&, const platform::Url& url,
            const transport::ProxySettings& proxies,
            TimePoint deadline) { return transport::Connect(url, proxies, deadline); };
}

// How the connection manager connects and paces itself. The defaults are the
// product's settings; only tests shorten them.
//
// Every CONNECT carries protocol version 5, clean start on (each connection
// begins a new broker session, and takes over one the broker still holds
// under the same client identifier), the client identifier and will below,
// and the user name and password of the broker URL when it has any.
struct ClientSettings {
  // Empty: the broker assigns one to each connection. The publisher gives a
  // stable one (ClientIdentifierFor), so that a connection that replaces one
  // lost on a silent path ends the old session, will included, before it is
  // acknowledged, rather than having the old will published after its own
  // messages.
  std::string clientId{};
  // What the broker publishes when a connection ends without our DISCONNECT
  // (a crash, a kill, a cut path), or with DISCONNECT 0x04 after a drain
  // that ran out of time. Each CONNECT carries it at most at the Maximum QoS
  // of the broker's last CONNACK, and not retained when that broker keeps no
  // retained messages; a broker that refuses the will for its QoS or retain
  // flag (CONNACK 0x9B or 0x9A) gets it lower at once, and none only when it
  // refuses it at QoS 0 and not retained (see BrokerCaps).
  std::optional<Will> will{};
  // Sent in every CONNECT; the broker's Server Keep Alive takes precedence.
  // The connection counts as lost after 1.5 intervals without a packet.
  std::chrono::seconds keepAlive{20};
  // Sent as the CONNECT property Session Expiry Interval.
  std::uint32_t sessionExpiryInterval = 60;
  // One attempt, from the name lookup through any proxy, TLS and WebSocket
  // handshake to the CONNACK.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Between two passes over the server list; none before the first pass of
  // a cycle, and a lost connection starts a new cycle at once, unless the
  // broker handed its session to another client with our identifier.
  std::chrono::milliseconds retryDelay{std::chrono::seconds(10)};
  // Before the new cycle after a connection ended by a failure to write to
  // it, or lost within this time of coming up: a broker that drops every
  // connection at once must not make the cycle spin.
  std::chrono::milliseconds sendFailurePause{std::chrono::seconds(1)};
  // How long an orderly stop waits for the queue and the last
  // acknowledgements before it sends DISCONNECT anyway. When half of it has
  // passed with messages still queued, superseded retained messages are
  // dropped, so that the newest of each topic, and the farewell, still go.
  std::chrono::milliseconds drainTimeout{std::chrono::seconds(5)};
  // Past this many queued messages, superseded retained messages are
  // dropped (see PublishQueue).
  std::size_t queueCollapseAbove = PublishQueue::kCollapseAbove;
  // How long a connection whose end we decided (after our DISCONNECT) waits
  // for the broker to close it before closing it ourselves.
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(2)};
  // The proxies to use; nothing means those of the process environment, read
  // once when the client starts.
  std::optional<transport::ProxySettings> proxies{};
  // Tests put an in-memory broker here; the product always uses the network.
  Connector connector = NetworkConnector();
  // Every time and timer of the cycle: the steady clock, or a test's
  // simulated one (with an in-memory connector: the network keeps real time).
  Clock clock{};
};

}  // namespace wattlark::mqtt::client
