// The connection cycle's own rules in simulated time: its pauses, the
// keep-alive, a stop in every phase, a failure at every step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cycle_fixture.hpp"
#include "mqtt/client/packet/encode.hpp"

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FailureInjection;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::ScriptedBroker;
using testing::ScriptedConnection;
using testing::SimulatedTime;

// The client sends a PINGREQ after one interval of silence and gives the connection up after one
// and a half: 30 s for its own 20 s, 6 s for the broker's 4 s. It then reconnects without a pause,
// so the loss and the second "connected" have the same time.
TEST(ConnectionCycle, KeepAliveLosesASilentBrokerAtOneAndAHalfIntervals) {
  struct Case {
    std::string name;
    // Sent in the CONNACK; without it the client's own interval stays in force.
    std::optional<std::uint16_t> serverKeepAlive;
    // Each line starts with the simulated time in milliseconds.
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"ours: 20 s",
       std::nullopt,
       {"0 connected", "30000 lost: keep-alive timeout: no packet from the broker for 30s",
        "30000 connected"}},
      {"the broker's override: 4 s",
       4,
       {"0 connected", "6000 lost: keep-alive timeout: no packet from the broker for 6s",
        "6000 connected"}},
  };
  for (const auto& c : cases) {
    Cycle cycle([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      Connack connack;
      connack.properties.serverKeepAlive = c.serverKeepAlive;
      if (!co_await connection.Accept(connack)) co_return;
      // Only the first connection falls silent. The next one is served, so the client stays
      // connected and the run can end.
      if (connection.Index() > 0) co_return co_await connection.Serve();
      // Reads on without answering, so that the PINGREQ is received and recorded. The 24 h only
      // has to outlast the client's own limits.
      while (co_await connection.Read(24h)) {
      }
    });
    ASSERT_TRUE(cycle.RunUntilSaid("connected", 2)) << c.name;
    EXPECT_THAT(cycle.Said(), ElementsAreArray(c.said)) << c.name;
    // A PINGREQ after an interval of silence, never answered.
    EXPECT_THAT(cycle.Broker().EventsOf(0), ElementsAre("CONNECT", "PINGREQ", "CLOSED")) << c.name;
  }
}

// The pause depends on how the last attempt ended: 10 s after a refusal, a connect timeout or a
// takeover, 1 s after a connection lost as soon as it was up, and none after one that had lasted.
// The times add up: without a CONNACK, 10 s of timeout and 10 s of delay give "20000 connected".
TEST(ConnectionCycle, EveryPauseBeforeTheNextAttempt) {
  struct Case {
    std::string name;
    ScriptedBroker::Script first;  // the first connection; the next one is served
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"refused: the retry delay",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         co_await connection.Accept(Connack{.reason = ReasonCode::kServerUnavailable});
       },
       {"0 failed: server denied connect (reason: 136): failed to connect to server: ",
        "10000 connected"}},
      {"no CONNACK: the connect timeout, then the retry delay",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         // Keeps the connection open without a CONNACK, so it is the client's timeout that ends
         // the attempt and not an EOF.
         while (co_await connection.Read(24h)) {
         }
       },
       {"10000 failed: failed to connect to mqtt://broker.test: waiting for CONNACK: i/o timeout",
        "20000 connected"}},
      {"dropped as soon as it is up: the send-failure pause",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         // When the script returns, the connection closes, which the client sees as an EOF.
         co_await connection.Accept();
       },
       {"0 connected", "0 lost: EOF", "1000 connected"}},
      {"closed after a while: at once",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.Accept()) co_return;
         co_await connection.Pause(15s);
       },
       {"0 connected", "15000 lost: EOF", "15000 connected"}},
      {"taken over: the retry delay",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.Accept()) co_return;
         co_await connection.Pause(5s);
         // The connection had been up for 5 s, yet the client waits the full retry delay. In MQTT
         // a new connection displaces the one that has the same client identifier, so coming back
         // at once would make two clients evict each other in turn.
         co_await connection.Send(
             Encode(Disconnect{.reason = ReasonCode::kSessionTakenOver}).value());
       },
       {"0 connected", "5000 lost: server disconnected (reason: 142)",
        "5000 taken over: server disconnected (reason: 142)", "15000 connected"}},
  };
  for (const auto& c : cases) {
    Cycle cycle([&](ScriptedConnection& connection) -> asio::awaitable<void> {
      if (connection.Index() == 0) co_return co_await c.first(connection);
      co_await kServe(connection);
    });
    // Runs up to the reconnection. When the first attempt already said "connected", as in "0
    // connected", the second such line is the one to wait for; after a failed attempt it is the
    // first.
    ASSERT_TRUE(cycle.RunUntilSaid(
        "connected",
        c.said.back().ends_with("connected") && c.said.front().ends_with("connected") ? 2 : 1))
        << c.name;
    EXPECT_THAT(cycle.Said(), ElementsAreArray(c.said)) << c.name;
  }
}

// The time a stop takes depends on the phase it meets. It cuts a retry pause short, but lets an
// attempt under way finish: the CONNACK at 4 s comes 3 s after the stop, and both messages still
// go out. Against a broker that acknowledges nothing, the drain and close bounds together end it 7
// s after the stop, at 8000.
TEST(ConnectionCycle, AStopEndsEveryPhaseWithinItsBounds) {
  struct Case {
    std::string name;
    ScriptedBroker::Script script;
    std::chrono::milliseconds stopAt;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"pausing: at once",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         co_await connection.Accept(Connack{.reason = ReasonCode::kServerUnavailable});
       },
       3s,
       {"0 failed: server denied connect (reason: 136): failed to connect to server: ",
        "3000 not delivered 2", "3000 stopped"}},
      {"connecting: the attempt is waited for and drained",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         auto connect = co_await connection.Read();
         if (!connect) co_return;
         co_await connection.Pause(4s);
         co_await connection.Send(Encode(Connack{}).value());
         co_await connection.Serve();
       },
       1s,
       {"4000 connected", "4000 stopped"}},
      {"connected: everything delivered, then DISCONNECT",
       kServe,
       1s,
       {"0 connected", "1000 stopped"}},
      {"a broker that acknowledges nothing: DISCONNECT at the drain bound, closed at the close "
       "bound",
       [](ScriptedConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.Accept()) co_return;
         while (co_await connection.Read(24h)) {
         }
       },
       1s,
       {"0 connected", "8000 not delivered 2", "8000 stopped"}},
  };
  for (const auto& c : cases) {
    Cycle cycle(c.script);
    cycle.Publish("meter/BASE", "1");
    cycle.RunFor(c.stopAt);
    // The farewell topic joins the value published above, so "not delivered 2" counts both.
    cycle.Stop({"meter/availability"});
    ASSERT_TRUE(cycle.RunUntilStopped()) << c.name;
    EXPECT_THAT(cycle.Said(), ElementsAreArray(c.said)) << c.name;
  }
}

// A network that breaks at any one step of an exchange (the CONNECT, the
// CONNACK, a PUBLISH, an acknowledgement, the farewell, the DISCONNECT) costs
// a reconnection, never a value. A break during the stop's own drain is not
// mended (a stop makes no new connection), but what it cost is counted.
TEST(ConnectionCycle, AFailureAtEveryStepEndsInACleanReconnectionWithNothingLost) {
  // Each round breaks one operation, the nth, in a new cycle. The loop has no upper limit of its
  // own: it ends once an exchange takes fewer than n operations, a round in which the failure
  // never struck. New steps in the exchange are thus covered without changing a count here.
  for (std::size_t n = 1;; ++n) {
    FailureInjection injection{.failAt = n};
    Cycle cycle(kServe);
    cycle.Broker().InjectFailures(&injection);
    for (const auto* topic : {"meter/BASE", "meter/IINST", "meter/PAPP"})
      cycle.Publish(topic, "1");
    // Long enough for the retry delay of 10 s and a second exchange, so that a failure in this
    // part is mended before the stop.
    cycle.RunFor(30s);
    // Divides the rounds: a failure numbered up to this count struck while reconnecting was still
    // allowed, a later one during the stop.
    const std::size_t beforeTheStop = injection.operations;
    cycle.Stop({"meter/availability"});
    ASSERT_TRUE(cycle.RunUntilStopped()) << "failure at operation " << n;

    std::vector<std::string> published;
    for (const auto& line : cycle.Broker().Events().Get()) {
      if (const auto at = line.find("PUBLISH "); at != std::string::npos) {
        // Cuts off what the event line has before "PUBLISH ", so the texts can be compared as they
        // are.
        published.push_back(line.substr(at));
      }
    }
    // A superset, because the farewell is in the list too and a message whose acknowledgement was
    // lost may appear twice.
    EXPECT_THAT(published, IsSupersetOf({"PUBLISH meter/BASE 1", "PUBLISH meter/IINST 1",
                                         "PUBLISH meter/PAPP 1"}))
        << "failure at operation " << n;
    const bool farewellPublished =
        std::ranges::count(published, "PUBLISH meter/availability offline") > 0;
    if (n <= beforeTheStop) {
      // A connection came back (after the retry delay when the attempt broke).
      EXPECT_THAT(cycle.Said(), Contains(HasSubstr(" connected"))) << "failure at operation " << n;
      EXPECT_TRUE(farewellPublished) << "failure at operation " << n;
      EXPECT_THAT(cycle.Said(), Not(Contains(HasSubstr("not delivered"))))
          << "failure at operation " << n;
    } else if (!farewellPublished) {
      // Just one: the three values had gone out before the stop, so only the farewell can be
      // missing.
      EXPECT_THAT(cycle.Said(), Contains(HasSubstr("not delivered 1")))
          << "failure at operation " << n;
    }
    // Past the last operation of the exchange: every step has been tried.
    if (injection.operations < n) break;
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client
