#include "mqtt/client/connection_manager.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <new>
#include <utility>

#include "mqtt/client/packet/overloaded.hpp"
#include "mqtt/client/transport/io_error.hpp"
#include "mqtt/client/transport/name_lookup.hpp"

namespace wattlark::mqtt::client {
namespace {

namespace asio = boost::asio;

transport::ProxySettings proxiesFor(const ClientSettings& settings) {
  if (settings.proxies) return *settings.proxies;
  return transport::ProxySettingsFromEnvironment(transport::ProcessEnvironment());
}

}  // namespace

Result<std::unique_ptr<ConnectionManager>> ConnectionManager::New(
    asio::any_io_executor executor, std::vector<platform::Url> servers, ClientSettings settings,
    ConnectionCallbacks callbacks) {
  if (servers.empty()) return Fail(Error("no server urls provided"));
  // Its timers start the io_context's reactor (an epoll and an eventfd), which
  // a process at its RLIMIT_NOFILE does not get.
  try {
    return std::unique_ptr<ConnectionManager>(new ConnectionManager(
        std::move(executor), std::move(servers), std::move(settings), std::move(callbacks)));
  } catch (const boost::system::system_error& failure) {
    return Fail(Error("make the connection manager: " + transport::Reason(failure.code())));
  } catch (const std::bad_alloc&) {
    return Fail(Error("make the connection manager: out of memory"));
  }
}

ConnectionManager::ConnectionManager(asio::any_io_executor executor,
                                     std::vector<platform::Url> servers, ClientSettings settings,
                                     ConnectionCallbacks callbacks)
    : executor_(std::move(executor)),
      servers_(std::move(servers)),
      settings_(std::move(settings)),
      proxies_(proxiesFor(settings_)),
      callbacks_(std::move(callbacks)),
      queue_(settings_.queueCollapseAbove),
      pauseTimer_(executor_, settings_.clock),
      drainCollapseTimer_(executor_, settings_.clock) {}

ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::Start() {
  if (std::exchange(started_, true)) return;
  asio::co_spawn(executor_, run(), [this](const std::exception_ptr& failure) {
    if (failure) fail(failure);
  });
}

void ConnectionManager::fail(const std::exception_ptr& failure) {
  // Nothing in the cycle throws on purpose; should it, the owner must learn
  // that nothing will be delivered any more, and not take it for a stop.
  const bool stopping = stopAsked();
  phase_ = cycle::Stopped{};
  drainCollapseTimer_.Cancel();
  pauseTimer_.Cancel();
  // A stop under way counts here, as no later one will.
  if (stopping) loseQueued(0);
  failed_.store(true, std::memory_order_release);
  if (callbacks_.failed) callbacks_.failed("mqtt connection cycle", failure);
}

void ConnectionManager::loseQueued(std::size_t farewell) {
  const std::size_t lost = queue_.Size() + farewell_.size() + farewell;
  queue_.Clear();
  farewell_.clear();
  if (lost > 0 && callbacks_.notDelivered) callbacks_.notDelivered(lost);
}

void ConnectionManager::Enqueue(EncodedPublish message) {
  if (const std::size_t dropped = queue_.PushLatest(std::move(message)); dropped > 0) {
    asio::post(executor_, [this, dropped, kept = queue_.Size()] {
      // One line for an outage, not one for each time the bound is reached.
      if (collapseReported_) return;
      collapseReported_ = true;
      collapsed({dropped, kept,
                 "more than " + std::to_string(settings_.queueCollapseAbove) + " messages queued"});
    });
  }
  wake();
}

void ConnectionManager::EnqueueChanged(EncodedPublish message) {
  message.SetPerConnection();
  queue_.Push(std::move(message));
  wake();
}

void ConnectionManager::EnqueueUnlessWaiting(EncodedPublish message) {
  // Refused once, it would be refused again: queued afresh on every
  // connection, a message the broker refuses by closing would keep the
  // cycle reconnecting for ever.
  if (refusedPerConnection(message)) return;
  message.SetPerConnection();
  if (queue_.PushUnlessWaiting(std::move(message))) wake();
}

bool ConnectionManager::refusedPerConnection(const EncodedPublish& message) const {
  return std::ranges::any_of(refusedPerConnection_, [&](const EncodedPublish& verdict) {
    return verdict.SameMessage(message);
  });
}

void ConnectionManager::collapsed(Collapse collapse) {
  if (callbacks_.collapsed) callbacks_.collapsed(collapse);
}

void ConnectionManager::wake() {
  // One wake-up in flight is enough: the sender takes everything queued.
  if (wakePosted_.exchange(true)) return;
  asio::post(executor_, [this] {
    wakePosted_.store(false);
    if (const auto* connected = std::get_if<cycle::Connected>(&phase_)) {
      connected->connection->Wake();
    }
  });
}

void ConnectionManager::Stop(std::vector<EncodedPublish> farewell) {
  // A failed cycle runs nothing posted to it any more.
  if (failed_.load(std::memory_order_acquire)) {
    loseQueued(farewell.size());
    return;
  }
  asio::post(executor_,
             [this, farewell = std::move(farewell)]() mutable { beginStop(std::move(farewell)); });
}

bool ConnectionManager::stopAsked() const {
  return std::visit(Overloaded{
                        [](const cycle::Connecting& connecting) { return connecting.stopAsked; },
                        [](const cycle::Connected& connected) { return connected.draining; },
                        [](const cycle::Pausing&) { return false; },
                        [](const cycle::Stopped&) { return true; },
                    },
                    phase_);
}

void ConnectionManager::beginStop(std::vector<EncodedPublish> farewell) {
  if (stopAsked()) return;
  farewell_ = std::move(farewell);
  apply(cycle_event::StopAsked{});
}

void ConnectionManager::apply(const CycleEvent& event) {
  CycleStep step =
      Advance(phase_, event, {servers_.size(), settings_.retryDelay, settings_.sendFailurePause});
  phase_ = std::move(step.next);
  // The attempt goes on, and a connection that comes up is drained; but one
  // still waiting for its name lookup has nothing to lose, and name servers
  // that never answer must not hold the stop.
  if (step.abandonLookups) {
    transport::AbandonLookups(asio::query(executor_, asio::execution::context));
  }
  if (step.cancelPause) pauseTimer_.Cancel();
  if (step.drain) drain();
}

void ConnectionManager::drain() {
  for (auto& message : farewell_)
    queue_.Push(std::move(message));
  farewell_.clear();
  const auto* connected = std::get_if<cycle::Connected>(&phase_);
  if (connected == nullptr) return;
  const TimePoint start = settings_.clock.Now();
  connected->connection->Drain(start + settings_.drainTimeout);
  // Half the bound gone and still a backlog: the broker will not take it all
  // in time, so only the newest of each topic goes, then the farewell, which
  // a subscriber must see last.
  drainCollapseTimer_.ExpiresAt(start + settings_.drainTimeout / 2);
  drainCollapseTimer_.OnExpiry([this] {
    if (queue_.Empty()) return;
    if (const std::size_t dropped = queue_.CollapseSuperseded(); dropped > 0) {
      collapsed({dropped, queue_.Size(), "stopping with more queued than the broker took in time"});
    }
  });
}

asio::awaitable<void> ConnectionManager::pause(TimePoint until) {
  pauseTimer_.ExpiresAt(until);
  co_await pauseTimer_.Wait();
  // Over unless a stop ended it, which moved the phase on already.
  if (std::holds_alternative<cycle::Pausing>(phase_) && settings_.clock.Now() >= until) {
    apply(cycle_event::PauseOver{});
  }
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenFailure>> ConnectionManager::open(
    const platform::Url& url) {
  auto dropped = [this](const Dropped& message) {
    // Refused: no replay of it on the next connection, and no copy of a
    // connection's own message either (one verdict is enough).
    queue_.Forget(message.message);
    if (message.message.PerConnection() && !refusedPerConnection(message.message)) {
      refusedPerConnection_.push_back(message.message);
    }
    if (callbacks_.dropped) callbacks_.dropped(message);
  };
  for (;;) {
    const std::optional<Will> will = WillFor(settings_.will, caps_);
    auto connection = co_await Connection::Open(url, settings_, will, proxies_, queue_, dropped);
    if (connection) {
      const ServerLimits& limits = (*connection)->Limits();
      learn({limits.maximumQos, limits.retainAvailable, caps_.willRefused}, std::nullopt);
      co_return connection;
    }
    // A broker capped below the will's QoS, or without retained messages,
    // refuses the will: it gets one it can take, at once, and none only when
    // it refuses even that. The messages follow its limits as they go.
    const auto& refusal = connection.error().refusal;
    if (!will || !refusal || stopAsked()) co_return connection;
    const auto next = AfterWillRefusal(caps_, *will, *refusal);
    if (!next) co_return connection;
    learn(*next, connection.error().error);
  }
}

void ConnectionManager::learn(const BrokerCaps& caps, const std::optional<Error>& refusal) {
  const BrokerCaps before = std::exchange(caps_, caps);
  if (caps.willRefused && !before.willRefused && callbacks_.willRefused) {
    callbacks_.willRefused(refusal.value_or(Error("will refused")));
  }
  const bool limitsChanged =
      caps.maximumQos != before.maximumQos || caps.retainAvailable != before.retainAvailable;
  if (limitsChanged && callbacks_.limited) callbacks_.limited(caps);
}

asio::awaitable<void> ConnectionManager::connect(std::size_t server) {
  auto connection = co_await open(servers_[server]);
  if (!connection) {
    if (callbacks_.connectFailed && !stopAsked()) {
      callbacks_.connectFailed(connection.error().error);
    }
    history_.AttemptFailed();
    apply(cycle_event::AttemptFailed{settings_.clock.Now()});
    co_return;
  }
  collapseReported_ = false;
  // Before a drain that a stop during the attempt starts: the connection's
  // own messages go out before the farewell.
  if (callbacks_.connected) callbacks_.connected();
  // Then the latest message of every topic, for a broker that lost what it
  // retained: a subscriber gets the whole picture again within the moment.
  queue_.Replay();
  const TimePoint up = settings_.clock.Now();
  apply(cycle_event::Established{connection->get(), up});
  const ConnectionEnd end = co_await (*connection)->Serve();
  const bool lost = !stopAsked();
  const TimePoint now = settings_.clock.Now();
  const HistoryStep history =
      lost ? history_.Lost({end.cause, end.judged, now - up, now, end.idle}) : HistoryStep{};
  apply(cycle_event::ConnectionEnded{end.cause, now, history.pause});
  if (!lost) co_return;
  if (callbacks_.connectionLost) callbacks_.connectionLost(end.error);
  if (history.firstTakeover && callbacks_.takenOver) callbacks_.takenOver(end.error);
  if (history.churn && callbacks_.churning) callbacks_.churning(*history.churn, end.error);
}

asio::awaitable<void> ConnectionManager::run() {
  for (;;) {
    if (const auto* connecting = std::get_if<cycle::Connecting>(&phase_)) {
      co_await connect(connecting->server);
    } else if (const auto* pausing = std::get_if<cycle::Pausing>(&phase_)) {
      co_await pause(pausing->until);
    } else {
      break;
    }
  }
  drainCollapseTimer_.Cancel();
  // Whatever was not delivered is lost with the manager, but not in silence.
  loseQueued(0);
  if (callbacks_.stopped) callbacks_.stopped();
}

}  // namespace wattlark::mqtt::client
