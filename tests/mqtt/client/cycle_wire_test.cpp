// What the client puts on the wire around a connection, in simulated time:
// the CONNECT, the will and what becomes of it, the messages of a stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cycle_fixture.hpp"
#include "mqtt/client/packet/encode.hpp"

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::ElementsAre;
using testing::ScriptedConnection;

const Will kWill{
    .qos = QoS::kAtLeastOnce, .retain = true, .topic = "wl/availability", .payload = "offline"};

TEST(CycleWire, ConnectCarriesTheClientSettings) {
  struct Case {
    std::string userinfo;
    std::string clientId;
    std::optional<Will> will;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"", "", std::nullopt, std::nullopt, std::nullopt},
      {"meter:s%40cret@", "", std::nullopt, "meter", "s@cret"},
      {"meter@", "", std::nullopt, "meter", std::nullopt},
      {"", "wattlark3171d89ad00530f", kWill, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo + c.clientId);
    std::optional<Connect> connect;
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          connect = co_await connection.Accept();
          co_await connection.Serve();
        },
        {.settings = {.clientId = c.clientId, .will = c.will},
         .url = "mqtt://" + c.userinfo + "broker.test:1883"});
    cycle.Stop();
    ASSERT_TRUE(cycle.RunUntilStopped());
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->cleanStart);
    EXPECT_EQ(connect->keepAlive, 20);
    EXPECT_EQ(connect->properties.sessionExpiryInterval, 60u);
    EXPECT_EQ(connect->clientId, c.clientId) << "empty: the broker assigns one";
    EXPECT_EQ(connect->will, c.will);
    EXPECT_EQ(connect->userName, c.user);
    EXPECT_EQ(connect->password, c.password);
    // A stop with nothing to deliver only disconnects, with reason 0, which
    // tells the broker to forget the will.
    EXPECT_THAT(cycle.Said(), ElementsAre("0 connected", "0 stopped"));
    EXPECT_THAT(cycle.Broker().EventsOf(0), ElementsAre("CONNECT", "DISCONNECT 0"));
    EXPECT_THAT(cycle.Broker().EventsOf(1), ElementsAre());
  }
}

// A broker that cannot take the will (retain not supported, or QoS capped
// below 1) refuses the CONNECT: the next attempt goes at once without the
// will, and so does every one after it, with one callback and no connection
// error.
TEST(CycleWire, AWillTheBrokerRefusesIsLeftOutFromThenOn) {
  for (const auto refusal : {ReasonCode::kRetainNotSupported, ReasonCode::kQoSNotSupported}) {
    const std::string code = std::to_string(ReasonValue(refusal));
    SCOPED_TRACE(code);
    Cycle cycle(
        [&](ScriptedConnection& connection) -> asio::awaitable<void> {
          auto connect = co_await connection.Read();
          if (!connect) co_return;
          const bool will = std::get<Connect>(*connect).will.has_value();
          connection.Record(will ? "WITH WILL" : "WITHOUT WILL");
          co_await connection.Send(
              Encode(Connack{.reason = will ? refusal : ReasonCode::kSuccess}).value());
          if (will) co_return;
          if (connection.Index() == 1) {
            // A reconnection must not bring the will back.
            co_await connection.Send(EncodeDisconnect(ReasonCode::kServerBusy));
            while (co_await connection.Read(24h)) {
            }
            co_return;
          }
          co_await connection.Serve();
        },
        {.settings = {.will = kWill}});
    ASSERT_TRUE(cycle.RunUntilSaid("connected", 2));
    EXPECT_THAT(
        cycle.Said(),
        ElementsAre("0 will refused: server denied connect (reason: " + code +
                        "): failed to connect to server: ",
                    "0 connected", "0 lost: server disconnected (reason: 137)", "1000 connected"));
    EXPECT_THAT(cycle.Broker().EventsOf(0), ElementsAre("CONNECT", "WITH WILL"));
    EXPECT_THAT(cycle.Broker().EventsOf(1), ElementsAre("CONNECT", "WITHOUT WILL", "CLOSED"));
    EXPECT_THAT(cycle.Broker().EventsOf(2), ElementsAre("CONNECT", "WITHOUT WILL"));
  }
}

// A stop while the broker takes 4 s to answer the CONNECT: the attempt is
// waited for, then the connection's own messages go, behind what was
// queued, and the farewell behind them.
TEST(CycleWire, DisconnectWaitsForTheAttemptUnderWay) {
  Cycle cycle(
      [](ScriptedConnection& connection) -> asio::awaitable<void> {
        if (!co_await connection.Read()) co_return;
        co_await connection.Pause(4s);
        co_await connection.Send(Encode(Connack{}).value());
        co_await connection.Serve();
      },
      {.onConnect = {{"wl/config", "{}"}, {"wl/availability", "online"}}});
  cycle.Publish("wl/base", "1");
  cycle.Publish("wl/papp", "2");
  cycle.RunFor(1s);
  cycle.Stop({"wl/availability"});
  ASSERT_TRUE(cycle.RunUntilStopped());
  EXPECT_THAT(cycle.Said(), ElementsAre("4000 connected", "4000 stopped"));
  EXPECT_THAT(Sent(cycle.Broker().EventsOf(0)),
              ElementsAre("PUBLISH wl/base 1", "PUBLISH wl/papp 2", "PUBLISH wl/config {}",
                          "PUBLISH wl/availability online", "PUBLISH wl/availability offline",
                          "DISCONNECT 0"));
}

}  // namespace
}  // namespace wattlark::mqtt::client
