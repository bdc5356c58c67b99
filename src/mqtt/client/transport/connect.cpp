/*
 * Turns a broker URL into an open transport in stages: scheme, host, port and proxy route are
 * settled first, then a tunnel to the target is opened on a plain TCP socket, and that socket is
 * moved into the transport, where TLS, the WebSocket upgrade or both run. One Deadline spans all
 * stages. While a handshake runs, its abort action closes the transport, so the pending operation
 * ends and is reported as a timeout. Failures travel as results, and an empty optional error means
 * the stage succeeded.
 */
#include "mqtt/client/transport/connect.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <exception>

#include "mqtt/client/transport/deadline.hpp"
#include "mqtt/client/transport/no_throw.hpp"
#include "mqtt/client/transport/port.hpp"
#include "mqtt/client/transport/proxy_route.hpp"
#include "mqtt/client/transport/scheme.hpp"
#include "mqtt/client/transport/stream_transports.hpp"
#include "mqtt/client/transport/tls_client.hpp"
#include "mqtt/client/transport/tunnel.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using TransportResult = Result<std::unique_ptr<Transport>>;

constexpr std::string_view kSubprotocol = "mqtt";

// A port that UrlPort rejects is an error, while an absent one takes the default of the transport
// kind.
Result<Target> targetFor(const platform::Url& url, TransportKind kind) {
  Target target{.host = url.Host()};
  if (target.host.empty()) return Fail(Error("missing host in url"));
  auto port = UrlPort(url);
  if (!port) return Fail(port.error());
  target.port = port->value_or(DefaultPort(kind));
  return target;
}

// While a transport is being built on the tunnel, the deadline ends its
// handshakes by closing it.
AbortOnExpiry closeOnExpiry(Deadline& deadline, Transport& transport) {
  // The action refers to the transport by reference, so the returned guard must be gone before the
  // transport is destroyed.
  return AbortOnExpiry(deadline, [&transport] { transport.Close(); });
}

template <class Next>
asio::awaitable<std::optional<Error>> tlsHandshake(ssl::stream<Next>& stream, const Target& target,
                                                   Deadline& deadline) {
  // Must come before the handshake, which runs with whatever is set on this handle.
  if (auto error = PrepareTlsClient(stream.native_handle(), target.host)) co_return error;
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  // Success needs both: the handshake can complete without an error although the deadline has just
  // passed. The timeout is tested first below, since closing the transport leaves an error code
  // that would hide the real cause.
  if (!ec && !deadline.Passed()) co_return std::nullopt;
  const std::string stage = "tls handshake with " + target.host;
  if (deadline.Passed()) co_return deadline.TimeoutError(stage);
  co_return Error(stage + ": " + TlsFailureReason(stream.native_handle(), ec));
}

template <class Next>
asio::awaitable<std::optional<Error>> websocketHandshake(websocket::stream<Next>& ws,
                                                         const platform::Url& url,
                                                         Deadline& deadline) {
  // The decorator runs on the upgrade request before it is sent, so it has to be set before
  // async_handshake.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
  }));
  // An HTTP request target has to start with a slash: an empty one becomes "/", and "?x=1" becomes
  // "/?x=1".
  std::string path(url.Raw().encoded_target());
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.HostForDisplay(), path, kNoThrow);
  const std::string stage = "websocket handshake";
  // Here the server did answer, so its status is more telling than the error code: a 404 reads
  // "server answered 404 instead of switching protocols". After the deadline this is skipped and
  // the timeout is reported.
  if (ec == websocket::error::upgrade_declined && !deadline.Passed()) {
    co_return Error(stage + ": server answered " + std::to_string(response.result_int()) +
                    " instead of switching protocols");
  }
  // ec may hold no error when only the deadline has passed; StageError looks at the deadline first
  // and then ignores ec.
  if (ec || deadline.Passed()) co_return deadline.StageError(stage, ec);
  // A server that picks no subprotocol is tolerated; one that picks another is not.
  auto chosen = response.find(beast::http::field::sec_websocket_protocol);
  // The comparison ignores case, so "MQTT" is accepted.
  if (chosen != response.end() && !beast::iequals(chosen->value(), kSubprotocol)) {
    co_return Error(stage + ": server chose the subprotocol \"" + std::string(chosen->value()) +
                    "\" instead of \"mqtt\"");
  }
  co_return std::nullopt;
}

asio::awaitable<TransportResult> connectTls(tcp::socket socket, const Target& target,
                                            Deadline& deadline) {
  auto context = MakeTlsContext();
  if (!context) co_return Fail(context.error());
  auto transport =
      std::make_unique<StreamTransport<ssl::stream<tcp::socket>>>(std::move(socket), *context);
  // Declared after the transport, so an early return drops the guard first. On success the pointer
  // is moved into the result before the guard goes, but the transport itself stays at the same
  // heap address, so the reference holds.
  const auto guard = closeOnExpiry(deadline, *transport);
  if (auto error = co_await tlsHandshake(transport->Next(), target, deadline)) {
    co_return Fail(*error);
  }
  co_return transport;
}

asio::awaitable<TransportResult> connectWebSocket(tcp::socket socket, const platform::Url& url,
                                                  Deadline& deadline) {
  auto transport = std::make_unique<WebSocketTransport<tcp::socket>>(std::move(socket));
  const auto guard = closeOnExpiry(deadline, *transport);
  if (auto error = co_await websocketHandshake(transport->WebSocket(), url, deadline)) {
    co_return Fail(*error);
  }
  co_return transport;
}

asio::awaitable<TransportResult> connectWebSocketTls(tcp::socket socket, const platform::Url& url,
                                                     const Target& target, Deadline& deadline) {
  auto context = MakeTlsContext();
  if (!context) co_return Fail(context.error());
  auto transport =
      std::make_unique<WebSocketTransport<ssl::stream<tcp::socket>>>(std::move(socket), *context);
  // One guard covers both handshakes, as closing the transport ends either of them.
  const auto guard = closeOnExpiry(deadline, *transport);
  auto& ws = transport->WebSocket();
  // TLS must be up on the layer below before the upgrade request is written, since the WebSocket
  // stream sends it through that layer.
  if (auto error = co_await tlsHandshake(ws.next_layer(), target, deadline)) {
    co_return Fail(*error);
  }
  if (auto error = co_await websocketHandshake(ws, url, deadline)) co_return Fail(*error);
  co_return transport;
}

asio::awaitable<TransportResult> connect(const platform::Url& url, const ProxySettings& proxies,
                                         std::chrono::steady_clock::time_point at) {
  const auto kind = KindForScheme(url.Scheme());
  if (!kind) co_return Fail(UnsupportedSchemeError(url));
  const auto target = targetFor(url, *kind);
  if (!target) co_return Fail(target.error());
  const auto route = RouteFor(proxies, *kind, target->host, target->port);
  if (!route) co_return Fail(route.error());

  const auto executor = co_await asio::this_coro::executor;
  // Outlives every guard made in the functions called below, which hold a reference to it.
  Deadline deadline(executor, at);
  tcp::socket socket(executor);
  if (auto error = co_await OpenTunnel(socket, *target, *route, deadline)) {
    co_return Fail(*error);
  }

  // Stays the answer only if the switch matches no kind.
  TransportResult result = Fail(Error("unknown transport"));
  switch (*kind) {
    case TransportKind::kTcp:
      // Plain TCP has no handshake after the tunnel, so it needs no guard.
      result = std::make_unique<StreamTransport<tcp::socket>>(std::move(socket));
      break;
    case TransportKind::kTls:
      result = co_await connectTls(std::move(socket), *target, deadline);
      break;
    case TransportKind::kWebSocket:
      result = co_await connectWebSocket(std::move(socket), url, deadline);
      break;
    case TransportKind::kWebSocketTls:
      result = co_await connectWebSocketTls(std::move(socket), url, *target, deadline);
      break;
  }
  // A step may have finished just as the deadline closed the connection under it.
  if (result && deadline.Passed()) co_return Fail(deadline.TimeoutError("connect"));
  co_return result;
}

}  // namespace

// The URL and proxy settings are taken by value because the coroutine starts only when awaited;
// they live in its frame, and the inner connect can refer to them for as long as it runs.
asio::awaitable<Result<std::unique_ptr<Transport>>> Connect(
    platform::Url url, ProxySettings proxies, std::chrono::steady_clock::time_point deadline) {
  try {
    co_return co_await connect(url, proxies, deadline);
  } catch (const std::exception& e) {
    // Asio reports a few failures by exception (allocation, a cancelled
    // coroutine); none may cross our interface.
    co_return Fail(Error(std::string("connect: ") + e.what()));
  }
}

}  // namespace wattlark::mqtt::client::transport
