// The built service in a hostile process environment: a standard error that
// nobody reads any more, and resource limits too tight to start in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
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

}  // namespace
}  // namespace wattlark::faults
