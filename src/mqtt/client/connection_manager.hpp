#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/broker_caps.hpp"
#include "mqtt/client/client_settings.hpp"
#include "mqtt/client/connection.hpp"
#include "mqtt/client/connection_history.hpp"
#include "mqtt/client/cycle_phase.hpp"
#include "mqtt/client/packet/encoded_publish.hpp"
#include "mqtt/client/publish_queue.hpp"
#include "mqtt/client/session/session.hpp"
#include "mqtt/client/time/timer.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt::client {

// Superseded retained messages dropped from the publish queue.
struct Collapse {
  std::size_t dropped = 0;  // how many went
  std::size_t kept = 0;     // how many are left
  std::string reason{};     // what made it necessary
};

// What the connection manager tells its owner, on its executor (but see
// `failed`), one call at a time. The callbacks must not block: they log and queue.
struct ConnectionCallbacks {
  // A connection is up. Runs before anything is sent on it, so messages it
  // queues go out behind those already waiting.
  std::function<void()> connected{};
  // A connection attempt failed; the error is a whole connection-error text.
  std::function<void(const Error&)> connectFailed{};
  // An established connection ended without our asking; a new cycle follows.
  std::function<void(const Error&)> connectionLost{};
  // Then, when that begins a run of takeovers (another client connected
  // with our client identifier, see ConnectionHistory): once a run. The
  // cycle backs off, from 10 s to 5 min, for as long as the run lasts.
  std::function<void(const Error&)> takenOver{};
  // Or, when connections keep being lost (more than 3 in 5 minutes, not
  // counting takeovers): how many, with the last one's error; once a burst.
  std::function<void(std::size_t, const Error&)> churning{};
  // The broker refused a CONNECT for its will (CONNACK 0x9A or 0x9B) even at
  // QoS 0 and not retained; the error is the refusal's text. Once at most:
  // every attempt from then on, the next one at once, goes without the will.
  std::function<void(const Error&)> willRefused{};
  // What the broker takes changed (its Maximum QoS, whether it keeps
  // retained messages), as its last CONNACK told or a refusal of the will
  // showed: the messages and the will follow it from then on. The first
  // call, if any, says how the broker differs from one that takes QoS 2
  // retained messages.
  std::function<void(const BrokerCaps&)> limited{};
  // A message that will never reach the broker: its limits forbid it, or it
  // refused it in its acknowledgement.
  std::function<void(const Dropped&)> dropped{};
  // Superseded messages went from the queue: past its bound (at most once a
  // connection or outage), or at a stop the broker could not keep up with.
  std::function<void(const Collapse&)> collapsed{};
  // The manager has stopped with messages it never delivered: the queue it
  // had, messages the broker had not acknowledged when a drain ran out of
  // time, and the farewell of a stop with no connection. Once, at the end,
  // and only when there were any.
  std::function<void(std::size_t)> notDelivered{};
  // The cycle is over (after a Stop), everything above said: the last call.
  std::function<void()> stopped{};
  // Or the cycle failed: an exception escaped it (an allocation that the
  // process's limits refuse, a callback that threw), with what failed. It is
  // over for good, without a goodbye to the broker, and this is the last
  // call in place of `stopped`; a later Stop only counts what was not
  // delivered, on its caller's thread.
  std::function<void(std::string_view what, const std::exception_ptr& failure)> failed{};
};

// Keeps one connection to the broker up and delivers the publish queue over
// it, from Start until Stop, on the executor it is given (one thread: the
// owner runs the io_context, the product on a thread of its own, a test on
// its own thread in simulated time). Its phase is one CyclePhase, moved by
// Advance, which holds the cycle's rules; there is no limit on the number of
// attempts.
//
// Lifetime: its coroutines refer to it until `stopped`. Destroy it after
// that, or once its io_context has stopped for good and is destroyed next,
// which ends them without a goodbye to the broker.
class ConnectionManager {
 public:
  // Makes a manager that does nothing until Start. Fails only for an empty
  // server list.
  static Result<std::unique_ptr<ConnectionManager>> New(boost::asio::any_io_executor executor,
                                                        std::vector<platform::Url> servers,
                                                        ClientSettings settings,
                                                        ConnectionCallbacks callbacks);

  // Starts the cycle on the executor; its first attempt begins as soon as
  // the executor runs it. Once only.
  void Start();

  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Appends a message to the publish queue and wakes the sender. Any thread;
  // never waits for the network. The latest message of each topic is sent
  // again on every later connection, after the `connected` callback's
  // messages, unless a newer one of its topic waits or the broker refused it.
  void Enqueue(EncodedPublish message);
  // A connection message whose payload changed: appended as it is, and not
  // replayed (every connection sends its connection messages anyway).
  void EnqueueChanged(EncodedPublish message);
  // For the `connected` callback's messages, on the executor: appended
  // unless the same message still waits in the queue from an earlier
  // connection, so quick reconnections do not pile up copies of it, and
  // unless the broker refused it before (in its acknowledgement, or by
  // ending connections on it): that verdict holds until the process ends,
  // as reconnecting would only have it refused again. Another payload on
  // the same topic is another message.
  void EnqueueUnlessWaiting(EncodedPublish message);

  // The orderly end, from any thread; returns at once, and the `stopped`
  // callback says when it is over. No attempt follows.
  // - Connected: `farewell` goes behind the queue, everything is delivered
  //   and acknowledged (at most settings.drainTimeout), then DISCONNECT
  //   (reason 0, or 0x04 when the time ran out first: the broker then
  //   publishes the will) and the close.
  // - An attempt under way: it is waited for (it has its connect timeout);
  //   if it succeeds, the connection is served as above, after the
  //   `connected` callback, so that its messages precede `farewell`.
  // - Waiting for the next pass: returns at once; the queue is dropped.
  // - After `failed`: the same, on the caller's thread, as nothing runs on
  //   the executor any more.
  // What was not delivered is counted to the `notDelivered` callback.
  void Stop(std::vector<EncodedPublish> farewell);

  // The phase, for tests stepping the cycle on their own thread.
  const CyclePhase& Phase() const { return phase_; }

 private:
  ConnectionManager(boost::asio::any_io_executor executor, std::vector<platform::Url> servers,
                    ClientSettings settings, ConnectionCallbacks callbacks);

  boost::asio::awaitable<void> run();
  // One attempt at the phase's server, then the connection's whole life.
  boost::asio::awaitable<void> connect(std::size_t server);
  // One attempt at `url`, with the will fitted to what the broker takes;
  // again at once with a lower will when the broker refuses it.
  boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenFailure>> open(
      const platform::Url& url);
  boost::asio::awaitable<void> pause(TimePoint until);
  // Moves the phase and carries out what the step asks.
  void apply(const CycleEvent& event);
  void learn(const BrokerCaps& caps, const std::optional<Error>& refusal);
  bool refusedPerConnection(const EncodedPublish& message) const;
  void beginStop(std::vector<EncodedPublish> farewell);
  void fail(const std::exception_ptr& failure);
  // Clears the queue, counting what it held and `farewell` as not delivered.
  void loseQueued(std::size_t farewell);
  void drain();
  void wake();
  void collapsed(Collapse collapse);
  bool stopAsked() const;

  const boost::asio::any_io_executor executor_;
  const std::vector<platform::Url> servers_;
  const ClientSettings settings_;
  const transport::ProxySettings proxies_;
  const ConnectionCallbacks callbacks_;
  PublishQueue queue_;
  std::atomic<bool> wakePosted_{false};
  std::atomic<bool> failed_{false};
  bool started_ = false;

  // Touched on the executor only.
  CyclePhase phase_ = cycle::Connecting{};
  std::vector<EncodedPublish> farewell_;  // for the drain, once a stop came
  bool collapseReported_ = false;         // since the last connection came up
  BrokerCaps caps_;                       // what the broker takes, as far as we know
  ConnectionHistory history_;             // how connections ended
  // Connection messages the broker refused, never queued again.
  std::vector<EncodedPublish> refusedPerConnection_;
  Timer pauseTimer_;
  Timer drainCollapseTimer_;
};

}  // namespace wattlark::mqtt::client
