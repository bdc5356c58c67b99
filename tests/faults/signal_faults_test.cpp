// SIGTERM at awkward moments of the connection's life: the service always
// ends with status 0 within a bounded time, and "offline" reaches the broker
// whenever a connection was up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "support/loopback.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/socket_broker.hpp"
#include "support/subprocess.hpp"

namespace wattlark::faults {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SocketBroker;
using testing::SocketConnection;
using Clock = std::chrono::steady_clock;

// PUBLISH and DISCONNECT events only: PUBREL and PINGREQ depend on timing.
std::vector<std::string> sent(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const auto& event : events) {
    if (event.starts_with("PUBLISH ") || event.starts_with("DISCONNECT ")) kept.push_back(event);
  }
  return kept;
}

// SIGTERM, then the exit status and how long the service took to end.
struct Ending {
  std::optional<testing::ExitStatus> status;
  Clock::duration took;
};
Ending terminate(testing::Subprocess& run, std::chrono::milliseconds bound) {
  const auto start = Clock::now();
  run.Signal(SIGTERM);
  auto status = run.Wait(bound);
  return {status, Clock::now() - start};
}

class SignalDuring : public ServiceFixture {};

// The first attempt has sent CONNECT and waits for the CONNACK. A broker that
// never answers holds the shutdown for the rest of the 10 s connect timeout;
// one that answers once the shutdown has begun gets the connection's messages
// and "offline" before the DISCONNECT.
TEST_F(SignalDuring, FirstConnectionAttempt) {
  const ServiceTopics topics(kDevice);
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "broker answers late" : "broker never answers");
    std::atomic<bool> answer{false};
    SocketBroker broker([&](SocketConnection& connection) {
      if (!connection.Read()) return;  // CONNECT
      while (!answer && !connection.Closed())
        connection.Read(20ms);
      if (connection.Closed()) return;
      connection.Send(mqtt::client::Encode(mqtt::client::Connack{}).value());
      connection.Serve();
    });
    testing::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    testing::Subprocess run(ServiceArgs(broker.Url(), pty.SlavePath(), kDevice));
    ASSERT_TRUE(broker.WaitFor("0 CONNECT")) << run.Stderr();

    run.Signal(SIGTERM);
    ASSERT_TRUE(run.WaitForStderrText("msg=exiting", 5s)) << run.Stderr();
    answer = answers;
    const auto status = run.Wait(15s);
    ASSERT_TRUE(status) << run.Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();
    if (answers) {
      EXPECT_THAT(sent(broker.EventsOf(0)),
                  ElementsAre(::testing::StartsWith("PUBLISH " + topics.discovery + " {"),
                              "PUBLISH " + topics.available + " online",
                              "PUBLISH " + topics.available + " offline", "DISCONNECT 0"))
          << run.Stderr();
    } else {
      EXPECT_THAT(sent(broker.EventsOf(0)), IsEmpty());
    }
  }
}

TEST_F(SignalDuring, WaitForTheNextAttemptWhileTheBrokerIsDown) {
  testing::Subprocess& run = StartService(MqttUrl(testing::FreeLoopbackPort()));
  ASSERT_TRUE(run.WaitForStderrText("msg=\"connection error\"", 10s)) << run.Stderr();
  const auto ending = terminate(run, 10s);
  ASSERT_TRUE(ending.status) << run.Stderr();
  EXPECT_TRUE(ending.status->exited && ending.status->code == 0) << run.Stderr();
  EXPECT_LT(ending.took, 5s) << "nothing to wait for: the next attempt is 10 s away";
}

// The broker stops answering just before the signal: "offline" goes out but
// is never acknowledged. The drain gives up after 5 s, sends DISCONNECT with
// reason 0x04, so that the broker publishes the will in its place, and waits
// 2 s more for the broker to close.
TEST_F(SignalDuring, DisconnectWithABrokerThatNoLongerAnswers) {
  const ServiceTopics topics(kDevice);
  std::atomic<bool> silent{false};
  SocketBroker broker([&](SocketConnection& connection) {
    if (!connection.Accept()) return;
    while (auto packet = connection.Read(20s)) {
      if (!silent && !connection.Answer(*packet)) return;
    }
  });
  testing::Subprocess& run = StartService(broker.Url());
  ASSERT_TRUE(broker.WaitFor("0 PUBLISH " + topics.available + " online")) << run.Stderr();
  ASSERT_TRUE(broker.Events().WaitFor("0 PUBREL", 2)) << run.Stderr();  // both acknowledged

  silent = true;
  const auto ending = terminate(run, 15s);
  ASSERT_TRUE(ending.status) << run.Stderr();
  EXPECT_TRUE(ending.status->exited && ending.status->code == 0) << run.Stderr();
  EXPECT_LT(ending.took, 10s);  // 5 s + 2 s, and room for a loaded machine
  EXPECT_THAT(sent(broker.EventsOf(0)),
              ElementsAre(::testing::StartsWith("PUBLISH " + topics.discovery + " {"),
                          "PUBLISH " + topics.available + " online",
                          "PUBLISH " + topics.available + " offline", "DISCONNECT 4"))
      << run.Stderr();
}

}  // namespace
}  // namespace wattlark::faults
