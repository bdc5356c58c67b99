/*
 * Finds free loopback ports, starts servers on them and waits until they accept connections.
 * StartServer picks distinct ports and hands them to startOn, which builds the command line,
 * launches the server and probes each port in turn through WaitUntilAccepting. A failed try is
 * repeated with new ports, whereas RestartServer makes a single try on the ports it is given.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace wattlark::testing {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  // Port and address go in network byte order; port 0 lets bind choose a free one.
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Counts every try, the first included, so with a bound of 10 s StartServer may wait about 40 s in
// all.
constexpr int kStartTries = 4;

// Probes with a real connection, closed at once without sending anything: the server sees a client
// that comes and goes. A failure to make the socket counts as not accepting, so the caller polls
// again.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = LoopbackAddress(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

Result<std::unique_ptr<Subprocess>> startOn(const ServerCommand& command,
                                            std::span<const std::uint16_t> ports,
                                            const std::filesystem::path& output,
                                            std::chrono::milliseconds bound) {
  auto argv = command(ports);
  if (!argv) return Fail(argv.error());
  auto server = Subprocess::StartWithOutputTo(*argv, output);
  if (!server) return Fail(server.error());
  // One deadline covers all ports: if the first takes 7 s of a 10 s bound, the second has 3 s
  // left. With nothing left, a port is still probed once.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (std::uint16_t port : ports) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (auto error = WaitUntilAccepting(port, left, server->get())) {
      (*server)->Stop();
      // The server is stopped before its output is read and before StartServer makes another try.
      return Fail(
          Error((*argv)[0] + ": " + error->Text() + "; its output: " + ReadFileText(output)));
    }
  }
  return server;
}

}  // namespace

std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("bind 127.0.0.1:0 failed");
  }
  ::close(fd);
  // The port is free again once the socket is closed, so another process may take it before the
  // server does; StartServer's repeated tries allow for that.
  return ntohs(address.sin_port);
}

std::optional<Error> WaitUntilAccepting(std::uint16_t port, std::chrono::milliseconds bound,
                                        Subprocess* server) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Asked before the port is probed, so that once the server has ended, another process
    // listening on that port is not taken for it.
    if (server != nullptr && !server->Running()) {
      return Error("ended before listening on port " + std::to_string(port));
    }
    if (accepts(port)) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("port " + std::to_string(port) + " not accepting after " +
                   std::to_string(bound.count()) + " ms");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<std::unique_ptr<Subprocess>> StartServer(const ServerCommand& command, std::size_t portCount,
                                                const std::filesystem::path& output,
                                                std::vector<std::uint16_t>& ports,
                                                std::chrono::milliseconds bound) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    ports.clear();
    while (ports.size() < portCount) {
      const std::uint16_t port = FreeLoopbackPort();
      // FreeLoopbackPort holds no port back, so it may return the same one twice; a repeat is
      // dropped and another drawn.
      if (std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
    }
    auto server = startOn(command, ports, output, bound);
    if (server) return server;
    // Any failure leads to another try, one from building the command included; only the last
    // error is reported.
    last = server.error();
  }
  return Fail(*last);
}

Result<std::unique_ptr<Subprocess>> RestartServer(const ServerCommand& command,
                                                  std::span<const std::uint16_t> ports,
                                                  const std::filesystem::path& output,
                                                  std::chrono::milliseconds bound) {
  // No second try with other ports here, since clients are to find the server where it was.
  return startOn(command, ports, output, bound);
}

}  // namespace wattlark::testing
