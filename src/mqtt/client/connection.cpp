#include "mqtt/client/connection.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "mqtt/client/packet/encode.hpp"
#include "mqtt/client/transport/deadline.hpp"
#include "mqtt/client/transport/scheme.hpp"

namespace wattlark::mqtt::client {
namespace {

namespace asio = boost::asio;
using Cause = ConnectionEnd::Cause;

TimePoint now() {
  return std::chrono::steady_clock::now();
}

// Protocol version 5, clean start on, the settings' client identifier and,
// when asked for, their will; the URL's user information, when it has any,
// as user name and password.
Connect connectPacket(const platform::Url& url, const ClientSettings& settings, bool withWill) {
  Connect connect{
      .cleanStart = true,
      .keepAlive = static_cast<std::uint16_t>(
          std::clamp<std::chrono::seconds::rep>(settings.keepAlive.count(), 0, 65535)),
      .clientId = settings.clientId,
  };
  if (withWill) connect.will = settings.will;
  connect.properties.sessionExpiryInterval = settings.sessionExpiryInterval;
  if (url.HasUserinfo()) {
    connect.userName = url.User();
    if (url.HasPassword()) connect.password = url.Password();
  }
  return connect;
}

Error failedToConnect(const platform::Url& url, const Error& cause) {
  return Error::Wrap("failed to connect to " + url.Redacted() + ": ", cause);
}

// What Serve reports should the coroutines all end without saying why.
ConnectionEnd unexplainedEnd() {
  return {Cause::kLost, Error("connection ended")};
}

}  // namespace

Connection::Connection(std::unique_ptr<transport::Transport> transport,
                       const ClientSettings& settings, PublishQueue& queue, DroppedHandler dropped,
                       const asio::any_io_executor& executor)
    : transport_(std::move(transport)),
      settings_(settings),
      queue_(queue),
      dropped_(std::move(dropped)),
      session_(settings.keepAlive, now()),
      writable_(executor),
      answersWritten_(executor),
      timer_(executor),
      closing_{unexplainedEnd(), false, {}},
      end_(unexplainedEnd()) {}

Connection::~Connection() = default;

asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenFailure>> Connection::Open(
    const platform::Url& url, const ClientSettings& settings, bool withWill,
    const transport::ProxySettings& proxies, PublishQueue& queue, DroppedHandler dropped) {
  auto fail = [](Error error, std::optional<ReasonCode> refusal = std::nullopt) {
    return std::unexpected(OpenFailure{std::move(error), refusal});
  };
  const TimePoint deadline = now() + settings.connectTimeout;
  auto connect = Encode(connectPacket(url, settings, withWill));
  if (!connect) co_return fail(failedToConnect(url, connect.error()));

  const auto executor = co_await asio::this_coro::executor;
  auto transport = co_await settings.connector(executor, url, proxies, deadline);
  if (!transport) {
    // That text is a whole connection error already.
    if (!transport::KindForScheme(url.Scheme())) co_return fail(transport.error());
    co_return fail(failedToConnect(url, transport.error()));
  }
  std::unique_ptr<Connection> connection(
      new Connection(std::move(*transport), settings, queue, std::move(dropped), executor));
  if (auto error = co_await connection->handshake(std::move(*connect), deadline)) {
    // A refusal in the CONNACK reads as the broker's verdict, unwrapped.
    if (connection->refusal_) co_return fail(*error, connection->refusal_);
    co_return fail(failedToConnect(url, *error));
  }
  co_return connection;
}

asio::awaitable<std::optional<Error>> Connection::handshake(std::string connect, TimePoint at) {
  transport::Deadline deadline(co_await asio::this_coro::executor, at);
  const transport::AbortOnExpiry closeOnExpiry(deadline, [this] { transport_->Close(); });

  if (auto error = co_await transport_->WriteAll(asio::buffer(connect.data(), connect.size()))) {
    if (deadline.Passed()) co_return deadline.TimeoutError("sending CONNECT");
    co_return Error::Wrap("sending CONNECT: ", *error);
  }
  for (;;) {
    for (;;) {
      auto next = splitter_.Next();
      if (next && !*next) break;
      Reaction reaction = next ? session_.Receive(**next, now()) : session_.Reject(next.error());
      // Anything before the CONNACK, or a CONNACK we cannot accept, ends it.
      if (reaction.established) co_return std::nullopt;
      if (!reaction.send.empty()) {
        // Best effort: the attempt has failed whatever becomes of it.
        (void)co_await transport_->WriteAll(
            asio::buffer(reaction.send.data(), reaction.send.size()));
      }
      refusal_ = reaction.refused;
      co_return reaction.close.value_or(Error("connection closed before CONNACK"));
    }
    auto n = co_await transport_->ReadSome(asio::buffer(readBuffer_.data(), readBuffer_.size()));
    if (!n) {
      if (deadline.Passed()) co_return deadline.TimeoutError("waiting for CONNACK");
      co_return Error::Wrap("waiting for CONNACK: ", n.error());
    }
    splitter_.Append(std::string_view(readBuffer_.data(), *n));
  }
}

asio::awaitable<ConnectionEnd> Connection::Serve() {
  using namespace asio::experimental::awaitable_operators;
  co_await (guarded(read()) && guarded(write()) && guarded(watch()));
  // Unfinished: the broker may not have released it, so it goes out again first.
  Leftovers leftovers = session_.TakeUnfinished();
  if (leftovers.dropped) dropped_(*leftovers.dropped);
  queue_.PushFront(std::move(leftovers.resend));
  co_return end_;
}

asio::awaitable<void> Connection::guarded(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    end({Cause::kLost, Error(std::string("mqtt connection: ") + e.what())});
  }
}

void Connection::Drain(TimePoint deadline) {
  // Once closing, the end is decided already.
  if (phase_ == Phase::kServing) {
    phase_ = Phase::kDraining;
    drainDeadline_ = deadline;
  }
  writable_.Notify();
  timer_.cancel();
}

bool Connection::drained() const {
  return queue_.Empty() && session_.InFlight() == 0;
}

void Connection::finishDrain() {
  if (phase_ == Phase::kClosing || phase_ == Phase::kEnded) return;
  answers_.append(session_.Disconnect());
  // The broker closes the connection once it has read our DISCONNECT; a
  // writer stuck on a broker that reads nothing more is ended by the watch.
  closeAfterWriting({Cause::kOrderly, Error("disconnected")}, true);
}

asio::awaitable<void> Connection::read() {
  for (;;) {
    takeFrames();
    while (answers_.size() >= kMaxUnwrittenAnswers && phase_ != Phase::kEnded)
      co_await answersWritten_.Wait();
    if (phase_ == Phase::kEnded) co_return;
    auto n = co_await transport_->ReadSome(asio::buffer(readBuffer_.data(), readBuffer_.size()));
    if (!n) {
      if (n.error().Is(transport::kEndOfStream)) session_.PeerClosed(n.error());
      switch (phase_) {
        case Phase::kClosing:
          // After our DISCONNECT the broker's close is the end we waited for.
          end(closing_.end);
          break;
        case Phase::kServing:
        case Phase::kDraining:
        case Phase::kEnded:
          end({Cause::kLost, n.error()});
          break;
      }
      co_return;
    }
    // Once the session is over, what still arrives is of no interest.
    if (!session_.Closed()) splitter_.Append(std::string_view(readBuffer_.data(), *n));
  }
}

void Connection::takeFrames() {
  while (!session_.Closed()) {
    auto next = splitter_.Next();
    if (!next) {
      react(session_.Reject(next.error()));
      return;
    }
    if (!*next) return;
    react(session_.Receive(**next, now()));
  }
}

void Connection::react(Reaction reaction) {
  if (reaction.dropped) dropped_(*reaction.dropped);
  if (reaction.close) {
    // Nothing to say first (the keep-alive gave up, the broker disconnected): close now.
    if (reaction.send.empty()) {
      const bool takenOver = reaction.disconnected == ReasonCode::kSessionTakenOver;
      end({takenOver ? Cause::kTakenOver : Cause::kLost, *reaction.close});
      return;
    }
    answers_.append(reaction.send);
    closeAfterWriting({Cause::kLost, *reaction.close}, false);
    return;
  }
  answers_.append(reaction.send);
  // An acknowledgement may have made room for the next message or ended a drain.
  writable_.Notify();
}

asio::awaitable<void> Connection::write() {
  std::string sending;
  for (;;) {
    switch (phase_) {
      case Phase::kEnded:
        co_return;
      case Phase::kClosing:
        // The last answers go first; then the end, or the broker's close.
        if (answers_.empty()) {
          if (!closing_.awaitBroker) end(closing_.end);
          co_return;
        }
        break;
      case Phase::kDraining:
        if (answers_.empty() && drained()) {
          finishDrain();
          continue;
        }
        break;
      case Phase::kServing:
        break;
    }
    if (!answers_.empty()) {
      sending.clear();
      sending.swap(answers_);
      if (!co_await writeAll(sending)) co_return;
      answersWritten_.Notify();
      continue;
    }
    if (session_.CanSend()) {
      if (auto message = queue_.Pop()) {
        auto admission = session_.Admit(*message, now());
        switch (admission.verdict) {
          case Admission::Verdict::kWrite:
            if (!co_await writeAll(admission.bytes)) co_return;
            continue;
          case Admission::Verdict::kDrop:
            dropped_(Dropped{std::string(message->Topic()), std::move(admission.reason)});
            continue;
          case Admission::Verdict::kWait:
            queue_.PushFront(std::move(*message));
            break;
        }
      }
    }
    co_await writable_.Wait();
  }
}

asio::awaitable<bool> Connection::writeAll(std::string_view bytes) {
  auto error = co_await transport_->WriteAll(asio::buffer(bytes.data(), bytes.size()));
  if (error) end({Cause::kSendFailed, *error});
  co_return !error;
}

asio::awaitable<void> Connection::watch() {
  bool woken = false;
  for (;;) {
    const TimePoint at = now();
    const bool tick = std::exchange(woken, false);
    TimePoint next = session_.Deadline();
    switch (phase_) {
      case Phase::kEnded:
        co_return;
      case Phase::kClosing:
        next = closing_.since + settings_.closeTimeout;
        if (at >= next) {
          end(closing_.end);
          continue;
        }
        break;
      case Phase::kDraining:
        // Whatever the broker has not acknowledged by now, DISCONNECT anyway.
        if (at >= drainDeadline_) {
          finishDrain();
          continue;
        }
        next = std::min(next, drainDeadline_);
        [[fallthrough]];
      case Phase::kServing:
        if (tick) {
          react(session_.Tick(at));
          continue;
        }
        break;
    }
    // Woken early (cancelled) whenever one of these moves earlier.
    timer_.expires_at(next);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    woken = true;
  }
}

void Connection::closeAfterWriting(ConnectionEnd end, bool awaitBroker) {
  if (phase_ == Phase::kClosing || phase_ == Phase::kEnded) return;
  phase_ = Phase::kClosing;
  closing_ = Closing{std::move(end), awaitBroker, now()};
  writable_.Notify();
  timer_.cancel();
}

void Connection::end(ConnectionEnd end) {
  if (phase_ == Phase::kEnded) return;
  phase_ = Phase::kEnded;
  end_ = std::move(end);
  transport_->Close();
  writable_.Notify();
  answersWritten_.Notify();
  timer_.cancel();
}

}  // namespace wattlark::mqtt::client
