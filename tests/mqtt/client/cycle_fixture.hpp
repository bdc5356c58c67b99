#pragma once

// The connection cycle stepped in simulated time: a manager with the
// product's settings, a scripted broker and the clock share the test's
// thread and one simulated timeline, so every pause, timeout and bound of
// those settings plays out in full, in milliseconds of real time, at exact
// instants.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/client/connection_manager.hpp"
#include "mqtt/client/packet/encoded_publish.hpp"
#include "mqtt/client/transport/transport.hpp"
#include "platform/fatal_report.hpp"
#include "support/scripted_broker.hpp"
#include "support/simulated_time.hpp"

namespace wattlark::mqtt::client {

// A retained message as the program publishes them: QoS 2.
inline EncodedPublish Retained(const std::string& topic, const std::string& payload) {
  return EncodedPublish::Make(topic, payload, QoS::kExactlyOnce, true).value();
}

// What a Cycle runs with, beyond its broker's script.
struct CycleSetup {
  // The product's, unless a test changes one: the will, the identifier...
  ClientSettings settings{};
  // Its user name and password go in every CONNECT; the host is never looked up.
  std::string url = "mqtt://broker.test";
  // Queued on every connection as it comes up, as the publisher does with
  // its discovery documents and "online".
  std::vector<std::pair<std::string, std::string>> onConnect{};
  // Where the cycle meets an exception, as a process short of memory would:
  // "open" (the connector), "read" (every read of a connection, its first
  // in the handshake), or a callback, by the start of what it says
  // ("connected", "failed", "lost", "not delivered"...).
  std::string throwAt{};
};

// A connection whose reads throw, as a buffer that cannot grow would.
class ThrowingReads final : public transport::Transport {
 public:
  explicit ThrowingReads(std::unique_ptr<transport::Transport> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<std::size_t>> ReadSome(boost::asio::mutable_buffer) override {
    throw std::runtime_error("thrown at read");
    co_return 0;
  }
  boost::asio::awaitable<std::optional<Error>> WriteAll(boost::asio::const_buffer bytes) override {
    co_return co_await inner_->WriteAll(bytes);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<transport::Transport> inner_;
};

// The broker's connector, throwing at `throwAt` when that is "open" or "read".
inline Connector ThrowingConnector(Connector inner, std::string throwAt) {
  if (throwAt != "open" && throwAt != "read") return inner;
  return [inner = std::move(inner), throwAt = std::move(throwAt)](
             const boost::asio::any_io_executor& executor, const platform::Url& url,
             const transport::ProxySettings& proxies, TimePoint deadline)
             -> boost::asio::awaitable<Result<std::unique_ptr<transport::Transport>>> {
    if (throwAt == "open") throw std::runtime_error("thrown at open");
    auto opened = co_await inner(executor, url, proxies, deadline);
    if (!opened) co_return opened;
    co_return std::make_unique<ThrowingReads>(std::move(*opened));
  };
}

// A manager on a scripted broker, and what its callbacks said, each at its
// simulated instant in milliseconds: "0 connected", "30000 lost:
// keep-alive timeout...", "0 dropped wl/papp: refused by...".
class Cycle {
 public:
  explicit Cycle(testing::ScriptedBroker::Script script, CycleSetup setup = {})
      : broker_(std::move(script), time_->Clock()),
        onConnect_(std::move(setup.onConnect)),
        throwAt_(setup.throwAt) {
    setup.settings.connector = ThrowingConnector(broker_.Connector(), setup.throwAt);
    setup.settings.clock = time_->Clock();
    setup.settings.proxies = transport::ProxySettings{};
    auto made = ConnectionManager::New(
        io_.get_executor(), {*platform::Url::Parse(setup.url)}, std::move(setup.settings),
        {
            .connected =
                [this] {
                  note("connected");
                  for (const auto& [topic, payload] : onConnect_) {
                    manager_->EnqueueUnlessWaiting(Retained(topic, payload));
                  }
                },
            .connectFailed = [this](const Error& error) { note("failed: " + error.Text()); },
            .connectionLost = [this](const Error& error) { note("lost: " + error.Text()); },
            .takenOver = [this](const Error& error) { note("taken over: " + error.Text()); },
            .churning =
                [this](std::size_t count, const Error& error) {
                  note("churning " + std::to_string(count) + ": " + error.Text());
                },
            .willRefused = [this](const Error& error) { note("will refused: " + error.Text()); },
            .limited =
                [this](const BrokerCaps& caps) {
                  note("limited: QoS " + std::to_string(static_cast<int>(caps.maximumQos)) +
                       (caps.retainAvailable ? ", retained" : ", not retained"));
                },
            .dropped =
                [this](const Dropped& dropped) {
                  note("dropped " + dropped.topic + ": " + dropped.reason);
                },
            .collapsed =
                [this](const Collapse& collapse) {
                  note("collapsed " + std::to_string(collapse.dropped) + " kept " +
                       std::to_string(collapse.kept) + ": " + collapse.reason);
                },
            .notDelivered =
                [this](std::size_t count) { note("not delivered " + std::to_string(count)); },
            .stopped =
                [this] {
                  note("stopped");
                  stopped_ = true;
                },
            .failed =
                [this](std::string_view what, const std::exception_ptr& failure) {
                  said_.push_back(std::to_string(time_->Elapsed().count()) + " fatal " +
                                  std::string(what) + ": " + platform::ExceptionText(failure));
                },
        });
    manager_ = std::move(made).value();
    manager_->Start();
  }

  ~Cycle() {
    SimulatedTotal() += time_->Elapsed();
    // Its coroutines end with the io_context, before the manager goes.
    if (!stopped_) io_.stop();
  }

  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  testing::ScriptedBroker& Broker() { return broker_; }
  testing::SimulatedTime& Time() { return *time_; }
  const std::vector<std::string>& Said() const { return said_; }

  void Publish(const std::string& topic, const std::string& payload) {
    manager_->Enqueue(Retained(topic, payload));
  }
  // The orderly end, with "offline" on each of `farewellTopics`.
  void Stop(const std::vector<std::string>& farewellTopics = {}) {
    std::vector<EncodedPublish> farewell;
    for (const auto& topic : farewellTopics)
      farewell.push_back(Retained(topic, "offline"));
    manager_->Stop(std::move(farewell));
  }

  // Runs the simulated time until the callbacks have said `what` (the start
  // of a line, after its instant) `times` times; at most a day.
  bool RunUntilSaid(const std::string& what, std::size_t times = 1) {
    return time_->RunUntil(io_, [&] {
      std::size_t seen = 0;
      for (const auto& line : said_) {
        if (line.substr(line.find(' ') + 1).starts_with(what)) ++seen;
      }
      return seen >= times;
    });
  }
  // Runs until the broker has recorded `event` ("1 CONNECT"); at most a day.
  bool RunUntilBrokerSaw(const std::string& event) {
    return time_->RunUntil(io_, [&] {
      const auto events = broker_.Events().Get();
      return std::ranges::find(events, event) != events.end();
    });
  }
  bool RunUntilStopped() {
    return time_->RunUntil(io_, [&] { return stopped_; });
  }
  void RunFor(std::chrono::milliseconds duration) { time_->RunFor(io_, duration); }

  // The simulated time every Cycle of this test program has covered.
  static std::chrono::milliseconds& SimulatedTotal() {
    static std::chrono::milliseconds total{0};
    return total;
  }

 private:
  void note(const std::string& what) {
    said_.push_back(std::to_string(time_->Elapsed().count()) + " " + what);
    if (!throwAt_.empty() && what.starts_with(throwAt_)) {
      throw std::runtime_error("thrown at " + throwAt_);
    }
  }

  // The io_context first: the manager's timers live in it, and it goes
  // last, after the manager (see ConnectionManager's lifetime).
  boost::asio::io_context io_;
  std::shared_ptr<testing::SimulatedTime> time_ = testing::SimulatedTime::Make();
  testing::ScriptedBroker broker_;
  std::vector<std::pair<std::string, std::string>> onConnect_;
  std::string throwAt_;
  std::vector<std::string> said_;
  bool stopped_ = false;
  std::unique_ptr<ConnectionManager> manager_;
};

// Prints, when the program ends, how much simulated time its cycles covered.
class SimulatedTimeReport : public ::testing::Environment {
 public:
  void TearDown() override {
    if (Cycle::SimulatedTotal().count() > 0) {
      std::cout << "simulated time covered: " << Cycle::SimulatedTotal().count() << " ms\n";
    }
  }
};
inline ::testing::Environment* const kSimulatedTimeReport =
    ::testing::AddGlobalTestEnvironment(new SimulatedTimeReport);

// Accepts every connection and answers like a broker. A lambda: as a plain
// function, g++ 12 at -O2 lost its reference parameter by the time the
// coroutine ran.
inline const auto kServe =
    [](testing::ScriptedConnection& connection) -> boost::asio::awaitable<void> {
  if (!co_await connection.Accept()) co_return;
  co_await connection.Serve();
};

// Takes every packet, answers none: a half-open path, or a broker that hangs.
inline const auto kSilent =
    [](testing::ScriptedConnection& connection) -> boost::asio::awaitable<void> {
  if (!co_await connection.Accept()) co_return;
  while (co_await connection.Read(std::chrono::hours(24))) {
  }
};

// What the client sent that does not depend on timing: PUBLISH and
// DISCONNECT, in order (a PUBREL may come before or after the next PUBLISH).
inline std::vector<std::string> Sent(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const auto& event : events) {
    if (event.starts_with("PUBLISH ") || event.starts_with("DISCONNECT ")) kept.push_back(event);
  }
  return kept;
}

}  // namespace wattlark::mqtt::client
