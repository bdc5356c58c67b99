#pragma once

// What the fault tests share: the wattlark binary's command line, meter
// frames, a device's topics, and the figures read off the running process.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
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
#include "support/mqtt_subscriber.hpp"
#include "support/tic_frames.hpp"

namespace wattlark::faults {

using namespace std::chrono_literals;

inline constexpr const char* kDevice = "faults";

inline std::string MqttUrl(std::uint16_t port) {
  return "mqtt://127.0.0.1:" + std::to_string(port);
}

// The service at DEBUG, so that every connection event shows.
inline std::vector<std::string> Args(const std::string& url, const std::string& tty,
                                     const std::string& device = kDevice) {
  return {WATTLARK_BINARY, "-verbose", "-tty", tty, "-mqtt", url, "-device-id", device};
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

struct Topics {
  explicit Topics(const std::string& device = kDevice)
      : discovery("homeassistant/device/" + device + "/config"),
        available("tavrin/wattlark/" + device + "/available"),
        base("tavrin/wattlark/" + device + "/base"),
        intensity("tavrin/wattlark/" + device + "/intensity"),
        power("tavrin/wattlark/" + device + "/ap") {}
  std::string discovery, available, base, intensity, power;
};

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

// The `count` retained messages a new subscriber to everything gets, by topic;
// each must carry the retain flag.
inline Result<std::map<std::string, std::string>> Retained(std::uint16_t port, std::size_t count) {
  auto subscriber = testing::TestSubscriber::Start(port, "#");
  if (!subscriber) return Fail(subscriber.error());
  auto received = subscriber->Receive(count);
  if (!received) return Fail(received.error());
  std::map<std::string, std::string> byTopic;
  for (const auto& message : *received) {
    if (!message.retain) return Fail(Error("not retained: " + message.topic));
    byTopic[message.topic] = message.payload;
  }
  return byTopic;
}

// Subscribes to everything and reads, retained messages first, until the
// latest message of every topic in `expected` carries its payload and every
// topic in `present` has been seen; the latest payload of every topic seen.
// (A broker hands out retained messages in the order of its topic tree, not in
// the order they were published.) Fails when that takes longer than `bound`.
inline Result<std::map<std::string, std::string>> WaitForRetained(
    std::uint16_t port, const std::map<std::string, std::string>& expected,
    const std::vector<std::string>& present = {}, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto subscriber = testing::TestSubscriber::Start(port, "#");
  if (!subscriber) return Fail(subscriber.error());
  std::map<std::string, std::string> latest;
  auto done = [&] {
    for (const auto& [topic, payload] : expected) {
      auto seen = latest.find(topic);
      if (seen == latest.end() || seen->second != payload) return false;
    }
    for (const auto& topic : present) {
      if (!latest.contains(topic)) return false;
    }
    return true;
  };
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto next = subscriber->Receive(1, std::max(left, 1ms));
    if (!next) {
      std::string seen;
      for (const auto& [topic, payload] : latest)
        seen += "\n  " + topic + " " + payload.substr(0, 40);
      return Fail(Error::Wrap("the broker holds" + seen + "\n", next.error()));
    }
    if (!next->front().retain) return Fail(Error("not retained: " + next->front().topic));
    latest[next->front().topic] = next->front().payload;
  }
  return latest;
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
