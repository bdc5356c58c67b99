// The built service in a hostile process environment: a standard error that
// nobody reads any more, and resource limits too tight to start in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/socket_broker.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::faults {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// `args` run with standard error on a pipe whose reader has already ended,
// as after `wattlark 2>&1 | tee log` once tee is gone: every log line meets
// EPIPE. bash waits for the reader of its process substitution, then becomes
// the service (exec), so the pid is the service's.
std::vector<std::string> WithStderrReaderGone(const std::vector<std::string>& args) {
  std::vector<std::string> wrapped = {"bash", "-c", R"(exec 2> >(exec true); wait $!; exec "$@")",
                                      "bash"};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return wrapped;
}

class ProcessFaults : public ServiceFixture {};

TEST_F(ProcessFaults, AStandardErrorWhoseReaderIsGoneCostsOnlyTheLogLines) {
  ASSERT_TRUE(StartBroker());
  const ServiceTopics topics(kDevice);

  // -verbose: a log line for every frame and every publish.
  testing::Subprocess& run =
      Start(WithStderrReaderGone(ServiceArgs(BrokerUrl(), pty_.SlavePath(), kDevice)));
  for (int round : {1, 2}) {
    const Values values(round);
    ASSERT_TRUE(pty_.Write(values.Frame()));
    auto retained = WaitForRetained(broker_->Port(), {{topics.base, values.base},
                                                      {topics.intensity, values.intensity},
                                                      {topics.power, values.power},
                                                      {topics.available, "online"}});
    ASSERT_TRUE(retained) << "round " << round << ": " << retained.error().Text();
  }
  ExpectStopsCleanly(run);
  auto retained = WaitForRetained(broker_->Port(), {{topics.available, "offline"}});
  EXPECT_TRUE(retained) << retained.error().Text();
}

// A start that the process's limits do not allow ends with a line naming the
// step and what ran out, never with "terminate called" and SIGABRT; a start
// they allow runs as usual. Each limit is tried on a capture, which ends the
// run by itself.
TEST_F(ProcessFaults, TightResourceLimitsEndTheStartCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their runtimes need descriptors and address space of their own, and
  // short of them report faults that are not there (UBSan: "object has
  // invalid vptr", memory it cannot print).
  GTEST_SKIP() << "limits meant for the program, not for a sanitizer's runtime";
#endif
  testing::TempDir dir;
  const std::string capture = dir.Write("capture.tic", Values(1).Frame() + Values(2).Frame());
  // Nothing listens there: connection attempts fail as they would with the
  // broker down, which the run shrugs off.
  const std::vector<std::string> service = ServiceArgs("mqtt://127.0.0.1:9", capture, "limits");

  // Three descriptors are the standard ones, and the loader needs a fourth.
  std::vector<std::string> limits;
  for (int files = 4; files <= 12; ++files)
    limits.push_back("--nofile=" + std::to_string(files));
  // Address space short of one thread's stack or another: the signal
  // watcher's, the MQTT client's, the meter's, then enough for all.
  for (const char* bytes : {"20000000", "30000000", "40000000", "64000000"}) {
    limits.push_back(std::string("--as=") + bytes);
  }

  for (const std::string& limit : limits) {
    SCOPED_TRACE(limit);
    std::vector<std::string> args = {"prlimit", limit, "--"};
    args.insert(args.end(), service.begin(), service.end());
    testing::Subprocess run(args);
    const auto status = run.Wait(30s);
    ASSERT_TRUE(status) << run.Stderr();
    const std::string err = run.Stderr();
    ASSERT_TRUE(status->exited) << "signal " << status->code << "\n" << err;
    EXPECT_THAT(err, Not(HasSubstr("terminate called"))) << err;
    if (status->code == 0) {
      EXPECT_THAT(err, HasSubstr("level=INFO msg=exiting\n"));
      continue;
    }
    // A build whose libraries need more than the limit gives: none of
    // wattlark's code ran.
    if (status->code == 127 && err.find("error while loading shared libraries") == 0) continue;
    EXPECT_THAT(status->code, ::testing::AnyOf(1, 255)) << err;
    // The step's line names what ran out. (The MQTT client's first attempt
    // may log its own "mqtt.error" around it.)
    EXPECT_THAT(err, ContainsRegex(" error=\"[^\"\n]*(too many open files|out of memory|cannot "
                                   "allocate memory|resource temporarily unavailable)"))
        << err;
  }
}

// A soft data limit (systemd's LimitDATA=) reached while the handshake
// buffers a 250 KiB packet that the broker sends before its CONNACK, the
// limit lifted 2 s later: the MQTT side is gone for good, so the service must
// not go on reading the meter. It says what failed, counts what it could not
// deliver, and ends with status 255, for systemd to start it afresh.
TEST_F(ProcessFaults, AnMqttCycleThatFailsEndsTheServiceWith255) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "their runtimes' memory counts against the limit";
#endif
  std::atomic<pid_t> service{0};
  rlimit unlimited{};
  std::atomic<bool> limited{false};
  std::string large = mqtt::client::Encode(mqtt::client::Publish{
                                               .topic = "wl/large",
                                               .payload = std::string(250 * 1024, 'x'),
                                           })
                          .value();
  // Set once the meter's threads run: the limit is for the handshake only.
  std::atomic<bool> meterRead{false};
  testing::SocketBroker broker([&](testing::SocketConnection& connection) {
    if (!connection.Read()) return;  // CONNECT
    while (!meterRead && !connection.Closed())
      connection.Read(20ms);
    const pid_t pid = service.load();
    const auto data = StatusKiB(pid, "VmData");
    if (!data || ::prlimit(pid, RLIMIT_DATA, nullptr, &unlimited) != 0) return;
    // Room for the small allocations under way, not for the packet.
    const rlimit tight{.rlim_cur = static_cast<rlim_t>(*data + 64) * 1024,
                       .rlim_max = unlimited.rlim_max};
    if (::prlimit(pid, RLIMIT_DATA, &tight, nullptr) != 0) return;
    limited = true;
    connection.Send(large);
    connection.Pause(2s);
    ::prlimit(pid, RLIMIT_DATA, &unlimited, nullptr);
    connection.Discard(5s);
  });
  testing::Subprocess& run = StartService(broker.Url());
  service = run.Pid();
  ASSERT_TRUE(pty_.Write(Values(1).Frame()));
  ASSERT_TRUE(run.WaitForStderrText("msg=\"publishing update\"", 10s)) << run.Stderr();
  meterRead = true;
  ASSERT_TRUE(broker.WaitFor("0 CONNECT")) << run.Stderr();

  const auto status = run.Wait(20s);
  ASSERT_TRUE(status) << "still running\n" << run.Stderr();
  ASSERT_TRUE(limited) << "the limit could not be set";
  const std::string err = run.Stderr();
  EXPECT_TRUE(status->exited && status->code == 255) << err;
  // The line, or the fixed one of a logger short of memory itself.
  EXPECT_THAT(err, ContainsRegex("(msg=\"fatal error\" failed=\"mqtt connection cycle\" "
                                 "error=\"out of memory\"|fatal error: mqtt connection cycle: "
                                 "out of memory)"));
  EXPECT_THAT(err, HasSubstr("msg=\"mqtt messages not delivered\""));
  EXPECT_THAT(err, Not(HasSubstr("msg=\"context done\"")));
}

}  // namespace
}  // namespace wattlark::faults
