#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/client_settings.hpp"
#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/packet/packets.hpp"
#include "mqtt/client/time/clock.hpp"
#include "support/broker_script.hpp"
#include "support/memory_transport.hpp"

namespace wattlark::testing {

// One client connection to a ScriptedBroker, as its script sees it: the same
// steps as SocketConnection's, as awaitables on the client's io_context.
// Every packet read and the client's close are events of the broker.
class ScriptedConnection {
 public:
  ScriptedConnection(std::unique_ptr<MemoryEnd> end, std::size_t index, BrokerEvents& events,
                     mqtt::client::Clock clock)
      : end_(std::move(end)), index_(index), events_(events), clock_(std::move(clock)) {}

  // 0 for the first connection, 1 for the next...
  std::size_t Index() const { return index_; }
  // The client has closed the connection (a Read said so).
  bool Closed() const { return closed_; }

  // The next packet from the client; nothing when the client closed the
  // connection or sent bytes that do not decode, or when `bound` passed.
  boost::asio::awaitable<std::optional<mqtt::client::Packet>> Read(
      std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Waits for room as long as the client reads, at most 10 s; a client that
  // has gone away makes it fail, which the next Read says.
  boost::asio::awaitable<void> Send(std::string bytes);
  // Sends `packet` again and again without reading, as a broker that has
  // stopped reading but keeps sending: until `cap` bytes have gone, the
  // client has stopped taking them for `stall`, or the connection is over.
  // Returns how many bytes went.
  boost::asio::awaitable<std::size_t> Flood(std::string packet, std::size_t cap,
                                            std::chrono::milliseconds stall);
  // Reads the CONNECT and answers it with `connack`.
  boost::asio::awaitable<std::optional<mqtt::client::Connect>> Accept(
      mqtt::client::Connack connack = {});
  // Answers like a broker (see AnswerFor); false after DISCONNECT.
  boost::asio::awaitable<bool> Answer(const mqtt::client::Packet& packet);
  // Reads and answers until the client disconnects or closes.
  boost::asio::awaitable<void> Serve();
  // Does nothing for `duration`, on the broker's clock.
  boost::asio::awaitable<void> Pause(std::chrono::milliseconds duration);
  void Record(std::string_view event) { events_.Record(index_, event); }

 private:
  std::unique_ptr<MemoryEnd> end_;
  std::size_t index_;
  BrokerEvents& events_;
  mqtt::client::Clock clock_;
  mqtt::client::FrameSplitter splitter_;
  std::array<char, 4096> chunk_{};
  bool closed_ = false;
};

// A scripted MQTT broker inside the client's own io_context: its Connector
// hands the client one end of an in-memory stream per attempt and runs the
// script on the other end, as a coroutine beside the client. No thread, no
// socket; its waits are timers on the clock it is given, the client's (a
// simulated clock: the whole exchange runs in simulated time). Declare it
// before the client that uses it: the client's io_context holds the scripts.
class ScriptedBroker {
 public:
  using Script = std::function<boost::asio::awaitable<void>(ScriptedConnection&)>;

  explicit ScriptedBroker(Script script, mqtt::client::Clock clock = {})
      : script_(std::move(script)), clock_(std::move(clock)) {}
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  // For ClientSettings::connector.
  mqtt::client::Connector Connector();

  WaitableLines& Events() { return events_.Lines(); }
  bool WaitFor(std::string_view event, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return events_.WaitFor(event, bound);
  }
  std::vector<std::string> EventsOf(std::size_t index) const { return events_.Of(index); }
  // The client ends of every connection from now on count against `injection`.
  void InjectFailures(FailureInjection* injection) { injection_ = injection; }

 private:
  boost::asio::awaitable<Result<std::unique_ptr<mqtt::client::transport::Transport>>> open(
      boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> run(std::unique_ptr<MemoryEnd> end, std::size_t index);

  Script script_;
  mqtt::client::Clock clock_;
  FailureInjection* injection_ = nullptr;
  BrokerEvents events_;
  std::size_t connections_ = 0;  // on the client's thread only
};

}  // namespace wattlark::testing
