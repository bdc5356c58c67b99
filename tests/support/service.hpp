#pragma once

// The built wattlark binary as the end-to-end and fault tests run it: its
// command line and the topics it publishes. For test targets that define
// WATTLARK_BINARY, the binary's path.

#include <cstdint>
#include <string>
#include <vector>

namespace wattlark::testing {

// A broker URL on which nothing listens: the service keeps trying to connect,
// and no test depends on a broker being present.
inline constexpr const char* kNoBroker = "mqtt://127.0.0.1:9";

inline std::string MqttUrl(std::uint16_t port) {
  return "mqtt://127.0.0.1:" + std::to_string(port);
}

// A tool that reads this header on its own (clang-tidy) has no test target's
// definitions: the binary's name stands in.
#ifndef WATTLARK_BINARY
#define WATTLARK_BINARY "wattlark"
#endif

// The built binary with `flags`.
inline std::vector<std::string> WattlarkCommand(std::vector<std::string> flags) {
  flags.insert(flags.begin(), WATTLARK_BINARY);
  return flags;
}

// The service reading `tty` and writing to `mqttUrl` as `device`; verbose (at
// DEBUG) unless told otherwise, so that every connection event and update shows.
inline std::vector<std::string> ServiceArgs(const std::string& mqttUrl, const std::string& tty,
                                            const std::string& device, bool verbose = true) {
  std::vector<std::string> flags = {"-tty", tty, "-mqtt", mqttUrl, "-device-id", device};
  if (verbose) flags.insert(flags.begin(), "-verbose");
  return WattlarkCommand(std::move(flags));
}

// What the service publishes for a base-contract meter with id `device`.
struct ServiceTopics {
  explicit ServiceTopics(const std::string& device)
      : discovery("homeassistant/device/" + device + "/config"),
        available("tavrin/wattlark/" + device + "/available"),
        base("tavrin/wattlark/" + device + "/base"),
        intensity("tavrin/wattlark/" + device + "/intensity"),
        power("tavrin/wattlark/" + device + "/ap") {}
  std::string discovery, available, base, intensity, power;
};

}  // namespace wattlark::testing
