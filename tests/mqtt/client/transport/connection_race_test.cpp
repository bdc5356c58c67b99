// Racing a host's addresses against loopback peers that accept, refuse, or
// never answer at all.

#include "mqtt/client/transport/connection_race.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/client/transport/transport.hpp"
#include "support/loopback.hpp"
#include "support/run_coroutine.hpp"
#include "support/silent_listener.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

tcp::endpoint at(const char* address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

struct Outcome {
  Result<tcp::socket> socket;
  Clock::duration took;
};

class ConnectionRace : public ::testing::Test {
 protected:
  ConnectionRace()
      : accepting_(io_, loopback(0)),
        refusing_(testing::FreeLoopbackPort()),
        silent_(testing::SilentListener::Start("127.0.0.1").value()),
        otherSilent_(testing::SilentListener::Start("127.0.0.1").value()) {}

  Outcome race(std::vector<tcp::endpoint> endpoints, milliseconds timeout = milliseconds(5000)) {
    const auto start = Clock::now();
    Deadline deadline(io_.get_executor(), start + timeout);
    auto result = testing::RunFor(io_, RaceConnect(std::move(endpoints), deadline),
                                  timeout + milliseconds(5000));
    if (!result) return {Fail(Error("RaceConnect did not return")), Clock::now() - start};
    return {*std::move(result), Clock::now() - start};
  }

  std::uint16_t Accepting() const { return accepting_.local_endpoint().port(); }

  asio::io_context io_;
  tcp::acceptor accepting_;
  std::uint16_t refusing_;
  testing::SilentListener silent_;
  testing::SilentListener otherSilent_;
};

TEST_F(ConnectionRace, ASilentAddressCostsOnlyTheAttemptDelay) {
  const auto outcome = race({loopback(silent_.Port()), loopback(Accepting())});
  ASSERT_TRUE(outcome.socket) << outcome.socket.error().Text();
  EXPECT_EQ(outcome.socket->remote_endpoint().port(), Accepting());
  EXPECT_GE(outcome.took, kConnectionAttemptDelay);
  EXPECT_LT(outcome.took, milliseconds(2000));

  // Two silent ones: the third address starts after two delays.
  const auto twice =
      race({loopback(silent_.Port()), loopback(otherSilent_.Port()), loopback(Accepting())});
  ASSERT_TRUE(twice.socket) << twice.socket.error().Text();
  EXPECT_GE(twice.took, 2 * kConnectionAttemptDelay);
}

TEST_F(ConnectionRace, AFailedAttemptStartsTheNextAtOnce) {
  // Refusals come back faster than the attempt delay: the delay must not be
  // spent on them.
  const auto outcome = race({loopback(refusing_), loopback(refusing_), loopback(Accepting())});
  ASSERT_TRUE(outcome.socket) << outcome.socket.error().Text();
  EXPECT_LT(outcome.took, kConnectionAttemptDelay);
}

TEST_F(ConnectionRace, AnEarlierAttemptGoesOnAndMayStillWin) {
  // The first address answers only to the SYN's retransmission (about 1 s);
  // the second never does. Giving up on the first would lose the race.
  asio::steady_timer opening(io_, milliseconds(100));
  opening.async_wait(
      [this](const boost::system::error_code&) { ASSERT_EQ(silent_.Open(), std::nullopt); });
  const auto outcome = race({loopback(silent_.Port()), loopback(otherSilent_.Port())});
  ASSERT_TRUE(outcome.socket) << outcome.socket.error().Text();
  EXPECT_EQ(outcome.socket->remote_endpoint().port(), silent_.Port());
}

TEST_F(ConnectionRace, FailsWithTheReasonOrTheDeadline) {
  const auto refused = race({loopback(refusing_), loopback(refusing_)});
  ASSERT_FALSE(refused.socket);
  EXPECT_EQ(refused.socket.error().Text(), "connection refused");

  const auto none = race({});
  ASSERT_FALSE(none.socket);
  EXPECT_EQ(none.socket.error().Text(), "no addresses");

  const auto silent =
      race({loopback(silent_.Port()), loopback(otherSilent_.Port())}, milliseconds(600));
  ASSERT_FALSE(silent.socket);
  EXPECT_TRUE(silent.socket.error().Is(kTimeout)) << silent.socket.error().Text();
  EXPECT_GE(silent.took, milliseconds(600));
  EXPECT_LT(silent.took, milliseconds(3000));
}

// Asio's own range connect reports a socket it could not open as "operation
// canceled"; a user out of descriptors must read why.
TEST_F(ConnectionRace, RunningOutOfDescriptorsIsNamed) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number below the lowest free one is taken: a limit there
  // leaves none to open.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto outcome = race({loopback(Accepting())});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(outcome.socket);
  EXPECT_EQ(outcome.socket.error().Text(), "too many open files");
}

TEST(InterleaveFamilies, AlternatesFromTheFirstAddresssFamily) {
  EXPECT_THAT(
      InterleaveFamilies(
          {at("::1", 1), at("::2", 1), at("::3", 1), at("10.0.0.1", 1), at("10.0.0.2", 1)}),
      ElementsAre(at("::1", 1), at("10.0.0.1", 1), at("::2", 1), at("10.0.0.2", 1), at("::3", 1)));
  EXPECT_THAT(InterleaveFamilies({at("10.0.0.1", 1), at("10.0.0.2", 1), at("::1", 1)}),
              ElementsAre(at("10.0.0.1", 1), at("::1", 1), at("10.0.0.2", 1)));
  EXPECT_THAT(InterleaveFamilies({at("10.0.0.1", 1), at("10.0.0.2", 1)}),
              ElementsAre(at("10.0.0.1", 1), at("10.0.0.2", 1)));
  EXPECT_THAT(InterleaveFamilies({}), ElementsAre());
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
