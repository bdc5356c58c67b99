// Walking a broker's addresses through a proxy, against a fake proxy whose
// answer for each address the case sets.

#include "mqtt/client/transport/addresses_in_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "mqtt/client/transport/port.hpp"
#include "mqtt/client/transport/transport.hpp"
#include "support/run_coroutine.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::ElementsAreArray;

// What the fake proxy makes of one address.
enum class Answer { kConnects, kRefused, kProxyDown, kTimeout };

// Shares its name with Answer::kProxyDown, but that enum is scoped, so the bare name is this text.
// It serves both as the fake's error and as the expected one, and has no "CONNECT host:port" in
// front because the failure belongs to no single address.
constexpr const char* kProxyDown = "socks5 proxy: dial tcp 127.0.0.1:1080: connection refused";

std::string connectText(const tcp::endpoint& address) {
  return "CONNECT " + JoinHostPort(address.address().to_string(), address.port());
}

// An empty error means that some address connected; tried holds the addresses in the order the
// attempts were made, not the order given.
struct Walk {
  std::optional<Error> error;
  std::vector<std::string> tried;
};

// Runs TryAddressesInTurn to its end over the given addresses, all on port 1883. Answers are
// looked up by endpoint rather than by position because the walk may reorder the list; an address
// given twice would keep only its last answer.
Walk walk(const std::vector<std::pair<std::string, Answer>>& addresses) {
  std::vector<tcp::endpoint> endpoints;
  std::map<tcp::endpoint, Answer> answers;
  for (const auto& [address, answer] : addresses) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), 1883);
    endpoints.push_back(endpoint);
    answers[endpoint] = answer;
  }
  Walk outcome;
  // The coroutine reaches its captures through this closure, so the closure has a name and
  // outlives the run instead of being a temporary.
  const AddressAttempt attempt =
      [&](const tcp::endpoint& address) -> asio::awaitable<std::optional<AddressFailure>> {
    outcome.tried.push_back(address.address().to_string());
    switch (answers.at(address)) {
      case Answer::kConnects:
        co_return std::nullopt;
      case Answer::kRefused:
        co_return AddressFailure{.error = Error(connectText(address) + ": connection refused")};
      case Answer::kProxyDown:
        // The flag ends the walk here: a later address is not tried even if it would connect.
        co_return AddressFailure{.error = Error(kProxyDown), .othersMayWork = false};
      case Answer::kTimeout:
        // Here othersMayWork keeps its default, as for a refusal, yet the walk must stop: the
        // wrapped error still answers Is(kTimeout), and that alone tells the two apart.
        co_return AddressFailure{.error = Error::Wrap(connectText(address) + ": ", kTimeout)};
    }
    co_return std::nullopt;
  };
  // Declared after the closure and the maps it refers to, so it is destroyed before them.
  asio::io_context io;
  auto result = testing::RunFor(io, TryAddressesInTurn(endpoints, attempt));
  // An empty outer result means the coroutine did not finish; it becomes an error so that neither
  // test mistakes it for a connection.
  outcome.error = result ? *result : Error("the walk did not end");
  return outcome;
}

TEST(AddressesInTurn, StopsAtTheFirstThatConnectsInHappyEyeballsOrder) {
  using A = Answer;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Answer>> addresses;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"one address", {{"127.0.0.1", A::kConnects}}, {"127.0.0.1"}},
      {"a dead first address",
       {{"::1", A::kRefused}, {"127.0.0.1", A::kConnects}},
       {"::1", "127.0.0.1"}},
      // The resolver put both IPv6 addresses first: the families take turns.
      {"families in turn",
       {{"::1", A::kRefused},
        {"::2", A::kConnects},
        {"10.0.0.1", A::kRefused},
        {"10.0.0.2", A::kConnects}},
       {"::1", "10.0.0.1", "::2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = walk(c.addresses);
    // The message is evaluated only when the check fails, which is when there is an error to
    // dereference.
    EXPECT_EQ(outcome.error, std::nullopt) << outcome.error->Text();
    EXPECT_THAT(outcome.tried, ElementsAreArray(c.tried));
  }
}

TEST(AddressesInTurn, NamesEachFailureInTheOrderTried) {
  using A = Answer;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Answer>> addresses;
    std::vector<std::string> tried;
    std::string error;
    // Whether the final error still counts as a timeout, even when an earlier refusal is joined in
    // front of it.
    bool timeout = false;
  };
  const Case cases[] = {
      {"one dead address",
       {{"127.0.0.1", A::kRefused}},
       {"127.0.0.1"},
       "CONNECT 127.0.0.1:1883: connection refused"},
      {"every address dead",
       {{"127.0.0.1", A::kRefused}, {"::1", A::kRefused}},
       {"127.0.0.1", "::1"},
       "CONNECT 127.0.0.1:1883: connection refused; CONNECT [::1]:1883: connection refused"},
      // What fails for one address would fail for all: no point trying them.
      {"a proxy out of reach",
       {{"::1", A::kProxyDown}, {"127.0.0.1", A::kConnects}},
       {"::1"},
       kProxyDown},
      {"a proxy gone after a dead address",
       {{"::1", A::kRefused}, {"127.0.0.1", A::kProxyDown}, {"::2", A::kConnects}},
       {"::1", "127.0.0.1"},
       std::string("CONNECT [::1]:1883: connection refused; ") + kProxyDown},
      // The deadline is the whole attempt's: nothing is left for the others.
      {"the deadline",
       {{"::1", A::kTimeout}, {"127.0.0.1", A::kConnects}},
       {"::1"},
       "CONNECT [::1]:1883: i/o timeout",
       true},
      {"the deadline after a dead address",
       {{"::1", A::kRefused}, {"127.0.0.1", A::kTimeout}, {"::2", A::kConnects}},
       {"::1", "127.0.0.1"},
       "CONNECT [::1]:1883: connection refused; CONNECT 127.0.0.1:1883: i/o timeout",
       true},
      {"no address at all", {}, {}, "no addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = walk(c.addresses);
    // Must be fatal, since the next lines dereference the error; it also ends the test, skipping
    // the remaining cases.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->Text(), c.error);
    EXPECT_EQ(outcome.error->Is(kTimeout), c.timeout);
    EXPECT_THAT(outcome.tried, ElementsAreArray(c.tried));
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
