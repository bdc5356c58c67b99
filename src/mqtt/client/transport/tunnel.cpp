#include "mqtt/client/transport/tunnel.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "mqtt/client/transport/addresses_in_turn.hpp"
#include "mqtt/client/transport/connection_race.hpp"
#include "mqtt/client/transport/http_connect.hpp"
#include "mqtt/client/transport/name_lookup.hpp"
#include "mqtt/client/transport/no_throw.hpp"
#include "mqtt/client/transport/port.hpp"
#include "mqtt/client/transport/socks5.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connects to host, trying its addresses side by side (see RaceConnect).
asio::awaitable<std::optional<Error>> dial(tcp::socket& socket, const std::string& host,
                                           std::uint16_t port, Deadline& deadline) {
  auto addresses = co_await LookUp(host, port, deadline);
  if (!addresses) co_return addresses.error();
  auto connected = co_await RaceConnect(InterleaveFamilies(*std::move(addresses)), deadline);
  if (!connected)
    co_return Error::Wrap("dial tcp " + JoinHostPort(host, port) + ": ", connected.error());
  socket = *std::move(connected);
  // MQTT packets are small and each one is awaited: do not let Nagle hold them.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

// One request/reply exchange step on the proxy connection.
class ProxyConversation {
 public:
  ProxyConversation(tcp::socket& socket, Deadline& deadline, std::string stage)
      : socket_(socket), deadline_(deadline), stage_(std::move(stage)) {}

  Error Failure(const Error& cause) const { return Error::Wrap(stage_ + ": ", cause); }

  asio::awaitable<std::optional<Error>> Write(asio::const_buffer bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, bytes, kNoThrow);
    if (ec) co_return deadline_.StageError(stage_, ec);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Error>> Read(asio::mutable_buffer bytes) {
    auto [ec, n] = co_await asio::async_read(socket_, bytes, kNoThrow);
    if (ec) co_return deadline_.StageError(stage_, ec);
    co_return std::nullopt;
  }

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer bytes) {
    auto [ec, n] = co_await socket_.async_read_some(bytes, kNoThrow);
    if (ec) co_return Fail(deadline_.StageError(stage_, ec));
    co_return n;
  }

 private:
  tcp::socket& socket_;
  Deadline& deadline_;
  std::string stage_;
};

// The greeting and, when the proxy asks for it, the login: what fails here
// fails for any destination.
asio::awaitable<std::optional<Error>> socks5Greet(tcp::socket& socket, const ProxyRoute& proxy,
                                                  Deadline& deadline) {
  ProxyConversation talk(socket, deadline, "socks5 proxy " + proxy.Address());
  const bool offerPassword = proxy.credentials.has_value();

  const auto greeting = EncodeSocks5Greeting(offerPassword);
  if (auto error = co_await talk.Write(asio::buffer(greeting))) co_return error;
  std::array<std::uint8_t, kSocks5ChoiceSize> choice{};
  if (auto error = co_await talk.Read(asio::buffer(choice))) co_return error;
  auto method = ParseSocks5MethodChoice(choice, offerPassword);
  if (!method) co_return talk.Failure(method.error());

  if (*method == Socks5Method::kUserPassword) {
    auto auth = EncodeSocks5PasswordAuth(proxy.credentials->user, proxy.credentials->password);
    if (!auth) co_return talk.Failure(auth.error());
    if (auto error = co_await talk.Write(asio::buffer(*auth))) co_return error;
    std::array<std::uint8_t, kSocks5AuthReplySize> reply{};
    if (auto error = co_await talk.Read(asio::buffer(reply))) co_return error;
    if (auto error = ParseSocks5PasswordAuthReply(reply)) co_return talk.Failure(*error);
  }
  co_return std::nullopt;
}

// Asks the proxy to connect to destination:port; what fails here, EOF
// included, is that destination's failure.
asio::awaitable<std::optional<Error>> socks5Request(tcp::socket& socket,
                                                    const std::string& destination,
                                                    std::uint16_t port, const ProxyRoute& proxy,
                                                    Deadline& deadline) {
  ProxyConversation talk(
      socket, deadline,
      "socks5 proxy " + proxy.Address() + ": CONNECT " + JoinHostPort(destination, port));
  auto request = EncodeSocks5Connect(destination, port);
  if (!request) co_return talk.Failure(request.error());
  if (auto error = co_await talk.Write(asio::buffer(*request))) co_return error;

  std::vector<std::uint8_t> reply(kSocks5ReplyHeadSize);
  if (auto error = co_await talk.Read(asio::buffer(reply))) co_return error;
  auto size = ParseSocks5ConnectReplyHead(reply);
  if (!size) co_return talk.Failure(size.error());
  reply.resize(*size);
  auto rest = asio::buffer(reply) + kSocks5ReplyHeadSize;
  if (auto error = co_await talk.Read(rest)) co_return error;
  co_return std::nullopt;
}

// A whole SOCKS5 conversation for one destination (an address, or for
// socks5h the broker's name) on a proxy connection of its own: a proxy that
// refused an earlier CONNECT has closed the previous one.
asio::awaitable<std::optional<AddressFailure>> throughSocks5(tcp::socket& socket,
                                                             std::string destination,
                                                             std::uint16_t port,
                                                             const ProxyRoute& proxy,
                                                             Deadline& deadline) {
  boost::system::error_code ignored;
  socket.close(ignored);
  if (auto error = co_await dial(socket, proxy.host, proxy.port, deadline)) {
    co_return AddressFailure{.error = Error::Wrap("socks5 proxy: ", *error),
                             .othersMayWork = false};
  }
  if (auto error = co_await socks5Greet(socket, proxy, deadline)) {
    co_return AddressFailure{.error = *error, .othersMayWork = false};
  }
  if (auto error = co_await socks5Request(socket, destination, port, proxy, deadline)) {
    co_return AddressFailure{.error = *error};
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> socks5Tunnel(tcp::socket& socket, const Target& target,
                                                   const ProxyRoute& proxy, Deadline& deadline) {
  if (proxy.proxyResolves) {
    auto failure = co_await throughSocks5(socket, target.host, target.port, proxy, deadline);
    if (failure) co_return failure->error;
    co_return std::nullopt;
  }
  // socks5 resolves here and hands the proxy addresses; like a direct
  // connection, it must not stop at a first one that is dead.
  auto addresses = co_await LookUp(target.host, target.port, deadline);
  if (!addresses) co_return addresses.error();
  const AddressAttempt attempt = [&](const tcp::endpoint& address) {
    return throughSocks5(socket, address.address().to_string(), target.port, proxy, deadline);
  };
  co_return co_await TryAddressesInTurn(*std::move(addresses), attempt);
}

asio::awaitable<std::optional<Error>> httpConnectHandshake(tcp::socket& socket,
                                                           const Target& target,
                                                           const ProxyRoute& proxy,
                                                           Deadline& deadline) {
  ProxyConversation talk(socket, deadline, "http proxy " + proxy.Address());
  const std::string request = BuildHttpConnectRequest(
      JoinHostPort(target.host, target.port), proxy.credentials ? &*proxy.credentials : nullptr);
  if (auto error = co_await talk.Write(asio::buffer(request))) co_return error;

  // Read the head in steps that never go past its end: what follows is the
  // broker's, and the TLS or WebSocket layer must see it.
  std::string head;
  std::array<char, 4> chunk{};
  for (;;) {
    const std::size_t want = SafeHttpConnectReadSize(head);
    if (want == 0) break;
    if (head.size() + want > kMaxHttpConnectHeadSize) {
      co_return talk.Failure(
          Error("response head longer than " + std::to_string(kMaxHttpConnectHeadSize) + " bytes"));
    }
    auto n = co_await talk.ReadSome(asio::buffer(chunk, want));
    if (!n) co_return n.error();
    head.append(chunk.data(), *n);
  }
  if (auto error = ParseHttpConnectResponse(head)) co_return talk.Failure(*error);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<Error>> OpenTunnel(tcp::socket& socket, const Target& target,
                                                 const ProxyRoute& route, Deadline& deadline) {
  // The deadline ends the connect and the proxy's handshake by closing the
  // connection; a name lookup on the way cancels itself instead.
  const AbortOnExpiry closeOnExpiry(deadline, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  switch (route.via) {
    case ProxyRoute::Via::kDirect:
      co_return co_await dial(socket, target.host, target.port, deadline);
    case ProxyRoute::Via::kSocks5:
      co_return co_await socks5Tunnel(socket, target, route, deadline);
    case ProxyRoute::Via::kHttpConnect: {
      if (auto error = co_await dial(socket, route.host, route.port, deadline)) {
        co_return Error::Wrap("http proxy: ", *error);
      }
      co_return co_await httpConnectHandshake(socket, target, route, deadline);
    }
  }
  co_return Error("unknown proxy route");
}

}  // namespace wattlark::mqtt::client::transport
