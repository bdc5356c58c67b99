#pragma once

// What the fault tests share beyond tests/support: their device, meter
// frames that change every value, log predicates, and the figures read off
// the running process.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "support/retained.hpp"
#include "support/service.hpp"
#include "support/subprocess.hpp"
#include "support/tic_frames.hpp"

namespace wattlark::faults {

using namespace std::chrono_literals;

inline constexpr const char* kDevice = "faults";

// The publisher's connection events as the service logs them at DEBUG.
inline constexpr const char* kEstablished = "msg=\"connection established\"";
inline constexpr const char* kConnectionError = "msg=\"connection error\"";

using testing::MqttUrl;
using testing::Retained;
using testing::ServiceTopics;
using testing::WaitForRetained;

inline std::vector<std::string> Args(const std::string& url, const std::string& tty,
                                     const std::string& device = kDevice) {
  return testing::ServiceArgs(url, tty, device);
}

inline std::string Frame(const std::string& base, const std::string& intensity,
                         const std::string& power) {
  return testing::BaseContractFrame(base, intensity, power);
}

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
  std::string Frame() const { return faults::Frame(base, intensity, power); }
  std::vector<std::string> Updates() const { return UpdateLines(base, intensity, power); }
};

// Asks the service to stop with SIGTERM, as systemd does; it must end with status 0.
inline void ExpectStopsCleanly(testing::Subprocess& run) {
  run.Signal(SIGTERM);
  const auto status = run.Wait(std::chrono::seconds(15));
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();
}

inline std::size_t CountOf(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// A predicate for Subprocess::WaitForStderr: `what` shows at least `count` times.
inline std::function<bool(const std::string&)> AtLeast(std::string what, std::size_t count) {
  return [what = std::move(what), count](const std::string& text) {
    return CountOf(text, what) >= count;
  };
}

// Every one of `lines` shows.
inline std::function<bool(const std::string&)> AllOf(std::vector<std::string> lines) {
  return [lines = std::move(lines)](const std::string& text) {
    for (const auto& line : lines) {
      if (text.find(line) == std::string::npos) return false;
    }
    return true;
  };
}

// The process's anonymous resident memory (heap, stacks in use), in KiB.
inline std::optional<long> RssAnonKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return std::nullopt;
}

}  // namespace wattlark::faults
