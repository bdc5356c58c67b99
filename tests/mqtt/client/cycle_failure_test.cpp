// An exception in the connection cycle, wherever it comes from, is the
// owner's to hear of: the cycle's last word is "fatal", never "stopped", and
// what it held is counted as not delivered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cycle_fixture.hpp"

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedConnection;

const auto kRefuse = [](ScriptedConnection& connection) -> asio::awaitable<void> {
  co_await connection.Accept(Connack{.reason = ReasonCode::kNotAuthorized});
};

// Serves one second, then closes the connection.
const auto kServeBriefly = [](ScriptedConnection& connection) -> asio::awaitable<void> {
  if (!co_await connection.Accept()) co_return;
  co_await connection.Pause(1s);
};

TEST(CycleFailure, AnExceptionAnywhereInTheCycleEndsItInTheFatalReport) {
  const std::string refused =
      "failed: server denied connect (reason: 135): failed to connect to server: ";
  struct Case {
    std::string throwAt;
    testing::ScriptedBroker::Script script;
    std::string stopAfter;          // a stop, with a farewell, once this is said
    std::vector<std::string> said;  // the fatal line follows
  };
  const Case cases[] = {
      {"open", kServe, "", {}},
      // The handshake's first read.
      {"read", kServe, "", {}},
      {"connected", kServe, "", {"0 connected"}},
      {"failed", kRefuse, "", {"0 " + refused}},
      // The end of serving.
      {"lost", kServeBriefly, "", {"0 connected", "1000 lost: EOF"}},
      // The stop's own accounting: the value and the farewell.
      {"not delivered", kRefuse, "failed", {"0 " + refused, "0 not delivered 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throwAt);
    Cycle cycle(c.script, {.throwAt = c.throwAt});
    cycle.Publish("wl/papp", "00250");
    if (!c.stopAfter.empty()) {
      ASSERT_TRUE(cycle.RunUntilSaid(c.stopAfter));
      cycle.Stop({"wl/availability"});
    }
    ASSERT_TRUE(cycle.RunUntilSaid("fatal")) << ::testing::PrintToString(cycle.Said());
    std::vector<std::string> expected = c.said;
    const std::string at =
        expected.empty() ? "0" : expected.back().substr(0, expected.back().find(' '));
    expected.push_back(at + " fatal mqtt connection cycle: thrown at " + c.throwAt);
    EXPECT_THAT(cycle.Said(), ElementsAreArray(expected));
    // And nothing after it: no attempt, no callback.
    cycle.RunFor(5min);
    EXPECT_EQ(cycle.Said().size(), expected.size());
  }
}

// The owner, told of the failure, stops as usual: nothing waits for a cycle
// that is gone, and what it will never deliver, the farewell included, is
// counted at once.
TEST(CycleFailure, AStopAfterTheFailureCountsWhatWasNotDelivered) {
  Cycle cycle(kServe, {.throwAt = "open"});
  cycle.Publish("wl/papp", "00250");
  cycle.Publish("wl/iinst", "001");
  ASSERT_TRUE(cycle.RunUntilSaid("fatal"));
  cycle.Publish("wl/papp", "00260");
  cycle.Stop({"wl/availability"});
  EXPECT_THAT(cycle.Said(),
              ElementsAre("0 fatal mqtt connection cycle: thrown at open", "0 not delivered 4"));
  cycle.RunFor(1min);
  EXPECT_THAT(cycle.Said(), Not(Contains(HasSubstr("stopped"))));
  EXPECT_THAT(cycle.Broker().Events().Get(), ElementsAre());
}

}  // namespace
}  // namespace wattlark::mqtt::client
