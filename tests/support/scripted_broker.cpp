/*
 * Plays the broker's side of MQTT connections over in-memory streams, on the client's own
 * executor. Each call of the connector makes a pair of ends, gives one to the client and spawns a
 * coroutine that runs the script on the other. Incoming chunks pass through a splitter that yields
 * whole packets, and answers go back as encoded bytes. Deadlines and pauses are taken from the
 * broker's clock, and all connections record into one shared set of events under their own index.
 */
#include "support/scripted_broker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/client/packet/encode.hpp"
#include "mqtt/client/time/timer.hpp"

namespace wattlark::testing {

namespace asio = boost::asio;
using mqtt::client::Connack;
using mqtt::client::Connect;
using mqtt::client::Packet;

asio::awaitable<std::optional<Packet>> ScriptedConnection::Read(std::chrono::milliseconds bound) {
  const auto deadline = clock_.Now() + bound;
  for (;;) {
    // Packets already buffered come out before `closed_` is checked or more bytes are awaited, so
    // a chunk that held three packets serves three calls.
    if (auto packet = TakePacket(splitter_, events_, index_)) co_return *std::move(packet);
    if (closed_) co_return std::nullopt;
    auto n = co_await end_->ReadSomeBy(asio::buffer(chunk_), deadline);
    if (!n) {
      // A timeout leaves the connection open and a later Read may go on. Other errors set
      // `closed_`, which makes later calls return above, so CLOSED is not recorded here again.
      if (!n.error().Is(mqtt::client::transport::kTimeout)) {
        closed_ = true;
        Record("CLOSED");
      }
      co_return std::nullopt;
    }
    splitter_.Append(std::string_view(chunk_.data(), *n));
  }
}

asio::awaitable<void> ScriptedConnection::Send(std::string bytes) {
  // One deadline for the whole string: partial writes do not extend it.
  const auto deadline = clock_.Now() + std::chrono::seconds(10);
  asio::const_buffer rest = asio::buffer(bytes);
  while (rest.size() > 0) {
    auto n = co_await end_->WriteSomeBy(rest, deadline);
    if (!n) co_return;
    rest += *n;
  }
}

asio::awaitable<std::size_t> ScriptedConnection::Flood(std::string packet, std::size_t cap,
                                                       std::chrono::milliseconds stall) {
  const std::string burst = FloodBurst(packet);
  std::size_t sent = 0;
  std::size_t at = 0;
  while (sent < cap) {
    // The deadline is renewed for each write, so `stall` measures time without progress, not the
    // whole flood.
    auto n = co_await end_->WriteSomeBy(asio::buffer(burst) + at, clock_.Now() + stall);
    if (!n) break;
    sent += *n;
    // The next write resumes where this one stopped, even inside a packet, so the stream stays
    // well formed. With a burst of 1000 bytes, 600 written from offset 400 wraps to 0.
    at = (at + *n) % burst.size();
  }
  co_return sent;
}

asio::awaitable<std::optional<Connect>> ScriptedConnection::Accept(Connack connack) {
  auto packet = co_await Read();
  if (!packet || !std::holds_alternative<Connect>(*packet)) co_return std::nullopt;
  co_await Send(mqtt::client::Encode(connack).value());
  co_return std::get<Connect>(*std::move(packet));
}

asio::awaitable<bool> ScriptedConnection::Answer(const Packet& packet) {
  auto answer = AnswerFor(packet);
  if (!answer.bytes.empty()) co_await Send(std::move(answer.bytes));
  co_return answer.goOn;
}

asio::awaitable<void> ScriptedConnection::Serve() {
  // A silence of 60 s on the clock ends the loop too, just like a close.
  while (auto packet = co_await Read(std::chrono::seconds(60))) {
    if (!co_await Answer(*packet)) co_return;
  }
}

asio::awaitable<void> ScriptedConnection::Pause(std::chrono::milliseconds duration) {
  mqtt::client::Timer timer(co_await asio::this_coro::executor, clock_);
  timer.ExpiresAt(clock_.Now() + duration);
  co_await timer.Wait();
}

mqtt::client::Connector ScriptedBroker::Connector() {
  // The lambda keeps `this`, so the broker must outlive it. URL, proxy settings and deadline are
  // ignored.
  return [this](const asio::any_io_executor& executor, const platform::Url&,
                const mqtt::client::transport::ProxySettings&,
                mqtt::client::TimePoint) { return open(executor); };
}

asio::awaitable<Result<std::unique_ptr<mqtt::client::transport::Transport>>> ScriptedBroker::open(
    asio::any_io_executor executor) {
  auto ends = MakeMemoryPair(executor, clock_);
  ends.client->InjectFailures(injection_);
  asio::co_spawn(executor, run(std::move(ends.peer), connections_++), asio::detached);
  co_return std::unique_ptr<mqtt::client::transport::Transport>(std::move(ends.client));
}

asio::awaitable<void> ScriptedBroker::run(std::unique_ptr<MemoryEnd> end, std::size_t index) {
  // Lives in this coroutine's frame, so the reference the script gets is good until the script
  // finishes.
  ScriptedConnection connection(std::move(end), index, events_, clock_);
  co_await script_(connection);
  // Leaving closes the broker's end, as the socket broker closes its socket.
}

}  // namespace wattlark::testing
