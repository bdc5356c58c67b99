#include "mqtt/client/connection_manager.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <new>
#include <utility>

#include "mqtt/client/pacing.hpp"
#include "mqtt/client/transport/io_error.hpp"
#include "mqtt/client/transport/name_lookup.hpp"
#include "platform/start_thread.hpp"

namespace wattlark::mqtt::client {
namespace {

namespace asio = boost::asio;

transport::ProxySettings proxiesFor(const ClientSettings& settings) {
  if (settings.proxies) return *settings.proxies;
  return transport::ProxySettingsFromEnvironment(transport::ProcessEnvironment());
}

}  // namespace

Result<std::unique_ptr<ConnectionManager>> ConnectionManager::New(
    std::vector<platform::Url> servers, ClientSettings settings, ConnectionCallbacks callbacks) {
  if (servers.empty()) return Fail(Error("no server urls provided"));
  // The io_context takes descriptors of its own (epoll, eventfd), which a
  // process at its RLIMIT_NOFILE does not get.
  try {
    return std::unique_ptr<ConnectionManager>(
        new ConnectionManager(std::move(servers), std::move(settings), std::move(callbacks)));
  } catch (const boost::system::system_error& failure) {
    return Fail(Error("make the connection manager: " + transport::Reason(failure.code())));
  } catch (const std::bad_alloc&) {
    return Fail(Error("make the connection manager: out of memory"));
  }
}

std::optional<Error> ConnectionManager::Start() {
  if (thread_.joinable()) return std::nullopt;
  asio::co_spawn(io_, run(), [this](const std::exception_ptr&) {
    // The cycle is over for good: let the thread end even if some stray
    // handler is still pending.
    io_.stop();
  });
  // Without a thread the cycle above never runs; the io_context's end
  // destroys it.
  auto thread = platform::StartThread("mqtt", [this] { io_.run(); });
  if (!thread) return thread.error();
  thread_ = std::move(*thread);
  // For top -H and debuggers.
  ::pthread_setname_np(thread_.native_handle(), "mqtt");
  return std::nullopt;
}

ConnectionManager::ConnectionManager(std::vector<platform::Url> servers, ClientSettings settings,
                                     ConnectionCallbacks callbacks)
    : servers_(std::move(servers)),
      settings_(std::move(settings)),
      proxies_(proxiesFor(settings_)),
      callbacks_(std::move(callbacks)),
      queue_(settings_.queueCollapseAbove) {}

ConnectionManager::~ConnectionManager() {
  if (thread_.joinable()) {
    io_.stop();
    thread_.join();
  }
}

void ConnectionManager::Enqueue(EncodedPublish message) {
  if (const std::size_t dropped = queue_.Push(std::move(message)); dropped > 0) {
    asio::post(io_, [this, dropped, kept = queue_.Size()] {
      // One line for an outage, not one for each time the bound is reached.
      if (collapseReported_) return;
      collapseReported_ = true;
      collapsed({dropped, kept,
                 "more than " + std::to_string(settings_.queueCollapseAbove) + " messages queued"});
    });
  }
  wake();
}

void ConnectionManager::EnqueueUnlessWaiting(EncodedPublish message) {
  if (queue_.PushUnlessWaiting(std::move(message))) wake();
}

void ConnectionManager::collapsed(Collapse collapse) {
  if (callbacks_.collapsed) callbacks_.collapsed(collapse);
}

void ConnectionManager::wake() {
  // One wake-up in flight is enough: the sender takes everything queued.
  if (wakePosted_.exchange(true)) return;
  asio::post(io_, [this] {
    wakePosted_.store(false);
    if (connection_ != nullptr) connection_->Wake();
  });
}

void ConnectionManager::Stop(std::vector<EncodedPublish> farewell) {
  if (!thread_.joinable()) return;
  asio::post(io_,
             [this, farewell = std::move(farewell)]() mutable { beginStop(std::move(farewell)); });
  thread_.join();
}

void ConnectionManager::beginStop(std::vector<EncodedPublish> farewell) {
  if (stopping_) return;
  stopping_ = true;
  farewell_ = std::move(farewell);
  switch (phase_) {
    case Phase::kConnecting:
      // The attempt goes on, and run() drains the connection if it comes
      // up; but one still waiting for its name lookup has nothing to lose,
      // and name servers that never answer must not hold the stop.
      transport::AbandonLookups(io_);
      break;
    case Phase::kConnected:
      drain();
      break;
    case Phase::kWaiting:
      pauseTimer_.cancel();
      break;
    case Phase::kStopped:
      break;
  }
}

void ConnectionManager::drain() {
  for (auto& message : farewell_)
    queue_.Push(std::move(message));
  farewell_.clear();
  if (connection_ == nullptr) return;
  const auto start = std::chrono::steady_clock::now();
  connection_->Drain(start + settings_.drainTimeout);
  // Half the bound gone and still a backlog: the broker will not take it all
  // in time, so only the newest of each topic goes, then the farewell, which
  // a subscriber must see last.
  drainCollapseTimer_.expires_at(start + settings_.drainTimeout / 2);
  drainCollapseTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || queue_.Empty()) return;
    if (const std::size_t dropped = queue_.CollapseSuperseded(); dropped > 0) {
      collapsed({dropped, queue_.Size(), "stopping with more queued than the broker took in time"});
    }
  });
}

asio::awaitable<void> ConnectionManager::pause(std::chrono::milliseconds delay) {
  phase_ = Phase::kWaiting;
  pauseTimer_.expires_after(delay);
  co_await pauseTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenFailure>> ConnectionManager::open(
    const platform::Url& url) {
  auto dropped = [this](const Dropped& message) {
    if (callbacks_.dropped) callbacks_.dropped(message);
  };
  const bool withWill = settings_.will && !willRefused_;
  auto connection = co_await Connection::Open(url, settings_, withWill, proxies_, queue_, dropped);
  // A broker without retained messages, or capped below the will's QoS,
  // still takes the connection without a will; the messages it cannot take
  // are reported as they go.
  const bool refusesWill =
      !connection && (connection.error().refusal == ReasonCode::kRetainNotSupported ||
                      connection.error().refusal == ReasonCode::kQoSNotSupported);
  if (!withWill || !refusesWill || stopping_) co_return connection;
  willRefused_ = true;
  if (callbacks_.willRefused) callbacks_.willRefused(connection.error().error);
  co_return co_await Connection::Open(url, settings_, false, proxies_, queue_, dropped);
}

asio::awaitable<void> ConnectionManager::run() {
  std::optional<std::chrono::milliseconds> delay;  // the first pass starts at once
  while (!stopping_) {
    if (delay) co_await pause(*delay);
    std::optional<EndedConnection> ended;
    for (const auto& url : servers_) {
      if (stopping_) break;
      phase_ = Phase::kConnecting;
      auto connection = co_await open(url);
      if (!connection) {
        if (callbacks_.connectFailed && !stopping_) {
          callbacks_.connectFailed(connection.error().error);
        }
        continue;
      }

      phase_ = Phase::kConnected;
      connection_ = connection->get();
      collapseReported_ = false;
      const auto established = std::chrono::steady_clock::now();
      if (callbacks_.connected) callbacks_.connected();
      if (stopping_) drain();
      const ConnectionEnd end = co_await connection_->Serve();
      connection_ = nullptr;
      if (stopping_) break;

      if (callbacks_.connectionLost) callbacks_.connectionLost(end.error);
      if (end.cause == ConnectionEnd::Cause::kTakenOver && callbacks_.takenOver) {
        callbacks_.takenOver(end.error);
      }
      ended = EndedConnection{end.cause, std::chrono::steady_clock::now() - established};
      break;
    }
    delay = PauseBeforeNextPass(ended, settings_);
  }
  phase_ = Phase::kStopped;
  drainCollapseTimer_.cancel();
  // Whatever was not delivered is lost with the manager, but not in silence.
  const std::size_t lost = queue_.Size() + farewell_.size();
  queue_.Clear();
  farewell_.clear();
  if (lost > 0 && callbacks_.notDelivered) callbacks_.notDelivered(lost);
}

}  // namespace wattlark::mqtt::client
