#include "mqtt/client/transport/tunnel.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "mqtt/client/transport/http_connect.hpp"
#include "mqtt/client/transport/port.hpp"
#include "mqtt/client/transport/socks5.hpp"

namespace wattlark::mqtt::transport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host,
                                                            std::uint16_t port,
                                                            Deadline& deadline) {
  // An address needs no lookup. Asio resolves on a thread of its own, started
  // on first use and kept for the life of the process: a broker given by its
  // address should not cost that thread's stack and malloc arena.
  boost::system::error_code notAddress;
  const auto address = asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    // The lookup it replaces would have been cut short by a deadline already past.
    if (deadline.Due()) co_return Fail(deadline.TimeoutError("lookup " + host));
    co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  }

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto outer = deadline.OnExpiry([&resolver] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                       tcp::resolver::numeric_service, kNoThrow);
  deadline.OnExpiry(std::move(outer));
  if (ec) co_return Fail(deadline.StageError("lookup " + host, ec));
  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(results.size());
  for (const auto& entry : results)
    endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Connects to the first address of host that answers.
asio::awaitable<std::optional<Error>> dial(tcp::socket& socket, const std::string& host,
                                           std::uint16_t port, Deadline& deadline) {
  auto addresses = co_await resolve(host, port, deadline);
  if (!addresses) co_return addresses.error();
  deadline.OnExpiry([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [ec, endpoint] = co_await asio::async_connect(socket, *addresses, kNoThrow);
  if (ec) co_return deadline.StageError("dial tcp " + JoinHostPort(host, port), ec);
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

asio::awaitable<std::optional<Error>> socks5Handshake(tcp::socket& socket, const Target& target,
                                                      const ProxyRoute& proxy, Deadline& deadline) {
  ProxyConversation talk(socket, deadline, "socks5 proxy " + proxy.Address());
  const bool offerPassword = proxy.credentials.has_value();

  const auto greeting = socks5::EncodeGreeting(offerPassword);
  if (auto error = co_await talk.Write(asio::buffer(greeting))) co_return error;
  std::array<std::uint8_t, socks5::kChoiceSize> choice{};
  if (auto error = co_await talk.Read(asio::buffer(choice))) co_return error;
  auto method = socks5::ParseMethodChoice(choice, offerPassword);
  if (!method) co_return talk.Failure(method.error());

  if (*method == socks5::Method::kUserPassword) {
    auto auth = socks5::EncodePasswordAuth(proxy.credentials->user, proxy.credentials->password);
    if (!auth) co_return talk.Failure(auth.error());
    if (auto error = co_await talk.Write(asio::buffer(*auth))) co_return error;
    std::array<std::uint8_t, socks5::kAuthReplySize> reply{};
    if (auto error = co_await talk.Read(asio::buffer(reply))) co_return error;
    if (auto error = socks5::ParsePasswordAuthReply(reply)) co_return talk.Failure(*error);
  }

  // socks5 resolves here and sends an address; socks5h leaves the name to the proxy.
  std::string destination = target.host;
  if (!proxy.proxyResolves) {
    auto addresses = co_await resolve(target.host, target.port, deadline);
    if (!addresses) co_return addresses.error();
    if (addresses->empty()) co_return Error("lookup " + target.host + ": no addresses");
    destination = addresses->front().address().to_string();
  }
  const std::string what = "CONNECT " + JoinHostPort(destination, target.port);
  auto request = socks5::EncodeConnect(destination, target.port);
  if (!request) co_return talk.Failure(Error::Wrap(what + ": ", request.error()));
  if (auto error = co_await talk.Write(asio::buffer(*request))) co_return error;

  std::vector<std::uint8_t> reply(socks5::kReplyHeadSize);
  if (auto error = co_await talk.Read(asio::buffer(reply))) co_return error;
  auto size = socks5::ParseConnectReplyHead(reply);
  if (!size) co_return talk.Failure(Error::Wrap(what + ": ", size.error()));
  reply.resize(*size);
  auto rest = asio::buffer(reply) + socks5::kReplyHeadSize;
  if (auto error = co_await talk.Read(rest)) co_return error;
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> httpConnectHandshake(tcp::socket& socket,
                                                           const Target& target,
                                                           const ProxyRoute& proxy,
                                                           Deadline& deadline) {
  ProxyConversation talk(socket, deadline, "http proxy " + proxy.Address());
  const std::string request = http_connect::BuildRequest(
      JoinHostPort(target.host, target.port), proxy.credentials ? &*proxy.credentials : nullptr);
  if (auto error = co_await talk.Write(asio::buffer(request))) co_return error;

  // Read the head in steps that never go past its end: what follows is the
  // broker's, and the TLS or WebSocket layer must see it.
  std::string head;
  std::array<char, 4> chunk{};
  for (;;) {
    const std::size_t want = http_connect::SafeReadSize(head);
    if (want == 0) break;
    if (head.size() + want > http_connect::kMaxHeadSize) {
      co_return talk.Failure(Error("response head longer than " +
                                   std::to_string(http_connect::kMaxHeadSize) + " bytes"));
    }
    auto n = co_await talk.ReadSome(asio::buffer(chunk, want));
    if (!n) co_return n.error();
    head.append(chunk.data(), *n);
  }
  if (auto error = http_connect::ParseResponseHead(head)) co_return talk.Failure(*error);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<Error>> OpenTunnel(tcp::socket& socket, const Target& target,
                                                 const ProxyRoute& route, Deadline& deadline) {
  switch (route.via) {
    case ProxyRoute::Via::kDirect:
      co_return co_await dial(socket, target.host, target.port, deadline);
    case ProxyRoute::Via::kSocks5: {
      if (auto error = co_await dial(socket, route.host, route.port, deadline)) {
        co_return Error::Wrap("socks5 proxy: ", *error);
      }
      co_return co_await socks5Handshake(socket, target, route, deadline);
    }
    case ProxyRoute::Via::kHttpConnect: {
      if (auto error = co_await dial(socket, route.host, route.port, deadline)) {
        co_return Error::Wrap("http proxy: ", *error);
      }
      co_return co_await httpConnectHandshake(socket, target, route, deadline);
    }
  }
  co_return Error("unknown proxy route");
}

}  // namespace wattlark::mqtt::transport
