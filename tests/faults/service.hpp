#pragma once

// What the fault tests share beyond tests/support: their device, meter
// frames that change every value, the service's log lines they wait for, and
// the figures read off the running process.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/retained.hpp"
#include "support/service.hpp"
#include "support/subprocess.hpp"
#include "support/text_predicates.hpp"
#include "support/tic_frames.hpp"

namespace wattlark::faults {

using namespace std::chrono_literals;

inline constexpr const char* kDevice = "faults";

// The publisher's connection events as the service logs them at DEBUG.
inline constexpr const char* kEstablished = "msg=\"connection established\"";
inline constexpr const char* kConnectionError = "msg=\"connection error\"";

using testing::AllOf;
using testing::AtLeast;
using testing::BaseContractFrame;
using testing::CountOf;
using testing::MqttUrl;
using testing::Retained;
using testing::ServiceArgs;
using testing::ServiceTopics;
using testing::WaitForRetained;

// The "publishing update" lines of one frame's three values, all of which
// must have changed since the previous frame.
inline std::vector<std::string> UpdateLines(const std::string& base, const std::string& intensity,
                                            const std::string& power) {
  return {"msg=\"publishing update\" name=BASE value=" + base,
          "msg=\"publishing update\" name=IINST value=" + intensity,
          "msg=\"publishing update\" name=PAPP value=" + power};
}

// The values of one frame, all three different from those of the round before.
struct Values {
  std::string base, intensity, power;
  explicit Values(int round) {
    char text[16];
    std::snprintf(text, sizeof text, "%09d", 12'345'000 + round);
    base = text;
    std::snprintf(text, sizeof text, "%03d", round % 90 + 1);
    intensity = text;
    std::snprintf(text, sizeof text, "%05d", 100 + 10 * (round % 9000));
    power = text;
  }
  std::string Frame() const { return BaseContractFrame(base, intensity, power); }
  std::vector<std::string> Updates() const { return UpdateLines(base, intensity, power); }
};

// Waits until the service says it has connected to its broker.
inline ::testing::AssertionResult Connects(testing::Subprocess& run,
                                           std::chrono::milliseconds bound = 10s) {
  if (run.WaitForStderrText(kEstablished, bound)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no connection within " << bound.count() << " ms\n"
                                       << run.Stderr();
}

// Asks the service to stop with SIGTERM, as systemd does; it must end with status 0.
inline void ExpectStopsCleanly(testing::Subprocess& run) {
  run.Signal(SIGTERM);
  const auto status = run.Wait(std::chrono::seconds(15));
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();
}

// A figure of /proc/PID/status in KiB: "RssAnon" (heap, stacks in use),
// "VmData" (what RLIMIT_DATA counts)...
inline std::optional<long> StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// The process's anonymous resident memory (heap, stacks in use), in KiB.
inline std::optional<long> RssAnonKiB(pid_t pid) {
  return StatusKiB(pid, "RssAnon");
}

}  // namespace wattlark::faults
