#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client/client_settings.hpp"
#include "mqtt/client/connection_end.hpp"
#include "mqtt/client/connection_phase.hpp"
#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/publish_queue.hpp"
#include "mqtt/client/session/session.hpp"
#include "mqtt/client/time/timer.hpp"
#include "mqtt/client/time/wakeup.hpp"
#include "mqtt/client/transport/transport.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt::client {

// One connection to the broker, from the CONNECT packet to its end, run on the
// client's thread. While it is up, three coroutines share it:
// - the reader cuts what arrives into packets, feeds them to the Session and
//   queues its answers (PUBREL, PUBACK, PINGREQ... and a DISCONNECT before
//   closing on a broken packet), pausing while too many wait to be written;
// - the writer, the only one that writes, sends those answers first and then
//   the messages at the head of the publish queue, as long as the Session
//   takes them (Receive Maximum);
// - the watch runs the keep-alive (PINGREQ when idle, lost after 1.5
//   intervals of silence) and bounds the drain and the close.
// Their phase is one ConnectionPhase, moved by Advance; the first to see the
// end closes the transport, which ends the others. Every time comes from
// settings.clock.
class Connection {
 public:
  using DroppedHandler = std::function<void(const Dropped&)>;

  // Answers waiting to be written past which the reader stops reading: a
  // broker that keeps sending but reads nothing cannot grow our memory, and
  // once we stop reading, its silence ends the connection by the keep-alive.
  static constexpr std::size_t kMaxUnwrittenAnswers = 64 * 1024;

  // Opens a transport to `url`, sends CONNECT (with `will`, if any) and
  // waits for the broker's CONNACK, all within
  // settings.connectTimeout. The error is the text of a connection error:
  // UnsupportedSchemeError's, the Session's "server denied connect (...)",
  // or "failed to connect to <redacted url>: <cause>".
  static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenFailure>> Open(
      const platform::Url& url, const ClientSettings& settings, const std::optional<Will>& will,
      const transport::ProxySettings& proxies, PublishQueue& queue, DroppedHandler dropped);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Delivers the publish queue until the connection ends, then puts the
  // messages the broker has not acknowledged back at the head of the queue.
  boost::asio::awaitable<ConnectionEnd> Serve();

  // The publish queue has grown.
  void Wake() { writable_.Notify(); }

  // What the broker's CONNACK allows.
  const ServerLimits& Limits() const { return session_.Limits(); }

  // The orderly end: deliver what is queued, wait until the broker has
  // acknowledged everything, then send DISCONNECT (reason 0) and close; at
  // `deadline`, DISCONNECT with reason 0x04 whatever is left, so that the
  // broker publishes the will in place of a farewell it may not have.
  void Drain(TimePoint deadline);

 private:
  Connection(std::unique_ptr<transport::Transport> transport, const ClientSettings& settings,
             PublishQueue& queue, DroppedHandler dropped,
             const boost::asio::any_io_executor& executor);

  // Nothing once the CONNACK accepted the connection; else why not, with
  // the reason code of a CONNACK that refused it.
  boost::asio::awaitable<std::optional<OpenFailure>> handshake(std::string connect,
                                                               TimePoint deadline);
  // Runs one of the three coroutines below; whatever it throws ends the connection.
  boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> read();
  boost::asio::awaitable<void> write();
  boost::asio::awaitable<void> watch();
  boost::asio::awaitable<bool> writeAll(std::string_view bytes);

  // Feeds every whole packet read so far to the Session.
  void takeFrames();
  void react(Reaction reaction);
  // Moves the phase and carries out what the step asks.
  void apply(const ConnectionEvent& event);
  bool ended() const { return std::holds_alternative<phase::Ended>(phase_); }
  // Everything queued has been delivered and acknowledged.
  bool drained() const;

  std::unique_ptr<transport::Transport> transport_;
  const ClientSettings& settings_;
  PublishQueue& queue_;
  DroppedHandler dropped_;
  Session session_;
  FrameSplitter splitter_;
  std::array<char, 512> readBuffer_{};
  std::string answers_;  // for the writer, before any further message
  Wakeup writable_;
  Wakeup answersWritten_;  // for a reader waiting on kMaxUnwrittenAnswers
  Timer timer_;            // the watch's
  ConnectionPhase phase_ = phase::Serving{};
};

}  // namespace wattlark::mqtt::client
