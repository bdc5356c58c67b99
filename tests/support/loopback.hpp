#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/subprocess.hpp"

namespace wattlark::testing {

// The socket address 127.0.0.1:port.
sockaddr_in LoopbackAddress(std::uint16_t port);

// A TCP port of 127.0.0.1 that was free a moment ago.
std::uint16_t FreeLoopbackPort();

// Waits until 127.0.0.1:port accepts a connection, at most `bound`. Fails at
// once when `server` (if given) ends first.
std::optional<Error> WaitUntilAccepting(std::uint16_t port, std::chrono::milliseconds bound,
                                        Subprocess* server = nullptr);

// Builds the command line of a server for its ports (and writes any file it
// needs, such as a configuration naming the ports).
using ServerCommand =
    std::function<Result<std::vector<std::string>>(std::span<const std::uint16_t> ports)>;

// Starts a server in the foreground on `portCount` fresh loopback ports and
// waits until every one accepts, at most `bound` per try. When the server ends
// before that (another process took a port meanwhile), tries again with new
// ports, a few times. `ports` receives the ports it listens on; its output
// goes to `output`.
Result<std::unique_ptr<Subprocess>> StartServer(
    const ServerCommand& command, std::size_t portCount, const std::filesystem::path& output,
    std::vector<std::uint16_t>& ports, std::chrono::milliseconds bound = std::chrono::seconds(10));

// Starts the server again on the ports it had, as after a restart.
Result<std::unique_ptr<Subprocess>> RestartServer(
    const ServerCommand& command, std::span<const std::uint16_t> ports,
    const std::filesystem::path& output,
    std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace wattlark::testing
