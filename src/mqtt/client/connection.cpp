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

// Protocol version 5, clean start on, the settings' client identifier, the
// will given; the URL's user information, when it has any, as user name and
// password.
Connect connectPacket(const platform::Url& url, const ClientSettings& settings,
                      const std::optional<Will>& will) {
  Connect connect{
      .cleanStart = true,
      .keepAlive = static_cast<std::uint16_t>(
          std::clamp<std::chrono::seconds::rep>(settings.keepAlive.count(), 0, 65535)),
      .clientId = settings.clientId,
  };
  connect.will = will;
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

}  // namespace

Connection::Connection(std::unique_ptr<transport::Transport> transport,
                       const ClientSettings& settings, PublishQueue& queue, DroppedHandler dropped,
                       const asio::any_io_executor& executor)
    : transport_(std::move(transport)),
      settings_(settings),
      queue_(queue),
      dropped_(std::move(dropped)),
      session_(settings.keepAlive, settings.clock.Now()),
      writable_(executor, settings.clock),
      answersWritten_(executor, settings.clock),
      timer_(executor, settings.clock) {}

Connection::~Connection() = default;

asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenFailure>> Connection::Open(
    const platform::Url& url, const ClientSettings& settings, const std::optional<Will>& will,
    const transport::ProxySettings& proxies, PublishQueue& queue, DroppedHandler dropped) {
  auto fail = [](Error error, std::optional<ReasonCode> refusal = std::nullopt) {
    return std::unexpected(OpenFailure{std::move(error), refusal});
  };
  const TimePoint deadline = settings.clock.Now() + settings.connectTimeout;
  auto connect = Encode(connectPacket(url, settings, will));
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
  if (auto failure = co_await connection->handshake(std::move(*connect), deadline)) {
    // A refusal in the CONNACK reads as the broker's verdict, unwrapped.
    if (failure->refusal) co_return std::unexpected(std::move(*failure));
    co_return fail(failedToConnect(url, failure->error));
  }
  co_return connection;
}

asio::awaitable<std::optional<OpenFailure>> Connection::handshake(std::string connect,
                                                                  TimePoint at) {
  transport::Deadline deadline(co_await asio::this_coro::executor, at, settings_.clock);
  const transport::AbortOnExpiry closeOnExpiry(deadline, [this] { transport_->Close(); });

  if (auto error = co_await transport_->WriteAll(asio::buffer(connect.data(), connect.size()))) {
    if (deadline.Passed()) co_return OpenFailure{deadline.TimeoutError("sending CONNECT")};
    co_return OpenFailure{Error::Wrap("sending CONNECT: ", *error)};
  }
  for (;;) {
    for (;;) {
      auto next = splitter_.Next();
      if (next && !*next) break;
      Reaction reaction =
          next ? session_.Receive(**next, settings_.clock.Now()) : session_.Reject(next.error());
      // Anything before the CONNACK, or a CONNACK we cannot accept, ends it.
      if (reaction.established) co_return std::nullopt;
      if (!reaction.send.empty()) {
        // Best effort: the attempt has failed whatever becomes of it.
        (void)co_await transport_->WriteAll(
            asio::buffer(reaction.send.data(), reaction.send.size()));
      }
      co_return OpenFailure{reaction.close.value_or(Error("connection closed before CONNACK")),
                            reaction.refused};
    }
    auto n = co_await transport_->ReadSome(asio::buffer(readBuffer_.data(), readBuffer_.size()));
    if (!n) {
      if (deadline.Passed()) co_return OpenFailure{deadline.TimeoutError("waiting for CONNACK")};
      co_return OpenFailure{Error::Wrap("waiting for CONNACK: ", n.error())};
    }
    splitter_.Append(std::string_view(readBuffer_.data(), *n));
  }
}

asio::awaitable<ConnectionEnd> Connection::Serve() {
  using namespace asio::experimental::awaitable_operators;
  co_await (guarded(read()) && guarded(write()) && guarded(watch()));
  const bool idle = session_.InFlight() == 0;
  // Unfinished: the broker may not have released it, so it goes out again first.
  Leftovers leftovers = session_.TakeUnfinished();
  if (leftovers.dropped) dropped_(*leftovers.dropped);
  queue_.PushFront(std::move(leftovers.resend));
  // All three have ended, which only the end of the connection makes them do.
  ConnectionEnd end{Cause::kLost, Error("connection ended")};
  if (const auto* over = std::get_if<phase::Ended>(&phase_)) end = over->end;
  end.judged = leftovers.judged;
  end.idle = idle;
  co_return end;
}

asio::awaitable<void> Connection::guarded(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    apply(event::Broken{Error(std::string("mqtt connection: ") + e.what())});
  }
}

void Connection::Drain(TimePoint deadline) {
  apply(event::DrainAsked{deadline});
}

bool Connection::drained() const {
  return queue_.Empty() && session_.InFlight() == 0;
}

void Connection::apply(const ConnectionEvent& event) {
  if (ended()) return;
  PhaseStep step = Advance(phase_, event);
  if (step.sendDisconnect) answers_.append(session_.Disconnect(*step.sendDisconnect));
  phase_ = std::move(step.next);
  if (ended()) transport_->Close();
  // Each of the three looks again at the phase.
  writable_.Notify();
  answersWritten_.Notify();
  timer_.Cancel();
}

asio::awaitable<void> Connection::read() {
  for (;;) {
    takeFrames();
    while (answers_.size() >= kMaxUnwrittenAnswers && !ended())
      co_await answersWritten_.Wait();
    if (ended()) co_return;
    auto n = co_await transport_->ReadSome(asio::buffer(readBuffer_.data(), readBuffer_.size()));
    if (!n) {
      const bool closed = n.error().Is(transport::kEndOfStream);
      if (closed) session_.PeerClosed(n.error());
      apply(event::ReadFailed{n.error(), closed});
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
    react(session_.Receive(**next, settings_.clock.Now()));
  }
}

// GCC 12 for 32-bit ARM takes the event's error, destroyed once the event
// has been applied, for maybe-uninitialized: a false alarm of its optimiser
// (the native compiler, clang-tidy and the sanitizers see nothing there).
// Clang knows no such warning, hence the guard.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void Connection::react(Reaction reaction) {
  if (reaction.dropped) dropped_(*reaction.dropped);
  answers_.append(reaction.send);
  if (reaction.close) {
    const bool takenOver = reaction.disconnected == ReasonCode::kSessionTakenOver;
    apply(event::SessionOver{{takenOver ? Cause::kTakenOver : Cause::kLost, *reaction.close},
                             !reaction.send.empty(),
                             settings_.clock.Now()});
    return;
  }
  // An acknowledgement may have made room for the next message or ended a drain.
  writable_.Notify();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<void> Connection::write() {
  std::string sending;
  for (;;) {
    if (ended()) co_return;
    if (std::holds_alternative<phase::Closing>(phase_) && answers_.empty()) {
      // The last answers are out: the end, or the broker's close.
      apply(event::AnswersWritten{});
      co_return;
    }
    if (std::holds_alternative<phase::Draining>(phase_) && answers_.empty() && drained()) {
      apply(event::DrainOver{settings_.clock.Now(), true});
      continue;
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
        auto admission = session_.Admit(*message, settings_.clock.Now());
        switch (admission.verdict) {
          case Admission::Verdict::kWrite:
            if (!co_await writeAll(admission.bytes)) co_return;
            continue;
          case Admission::Verdict::kDrop:
            dropped_(Dropped{std::string(message->Topic()), std::move(admission.reason),
                             std::move(*message)});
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
  if (error) apply(event::WriteFailed{*error});
  co_return !error;
}

asio::awaitable<void> Connection::watch() {
  bool woken = false;
  while (!ended()) {
    const TimePoint now = settings_.clock.Now();
    const bool tick = std::exchange(woken, false);
    TimePoint next = session_.Deadline();
    if (const auto* closing = std::get_if<phase::Closing>(&phase_)) {
      next = closing->since + settings_.closeTimeout;
      if (now >= next) {
        apply(event::CloseTimedOut{});
        continue;
      }
    } else {
      if (const auto* draining = std::get_if<phase::Draining>(&phase_)) {
        // Whatever the broker has not acknowledged by now, DISCONNECT anyway.
        if (now >= draining->deadline) {
          apply(event::DrainOver{now, drained()});
          continue;
        }
        next = std::min(next, draining->deadline);
      }
      if (tick) {
        react(session_.Tick(now));
        continue;
      }
    }
    // Woken early (cancelled) whenever one of these moves earlier.
    timer_.ExpiresAt(next);
    co_await timer_.Wait();
    woken = true;
  }
}

}  // namespace wattlark::mqtt::client
