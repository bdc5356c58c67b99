/*
 * Sends state messages to the service manager's datagram socket and works out the watchdog period.
 * Open checks the address, builds the peer once and creates an unconnected socket; Send then
 * addresses that stored peer on each call. Copies of a notifier share one descriptor, which closes
 * with the last of them. An absent socket address or timeout yields an empty optional and a
 * malformed one an error, so callers can tell the two apart.
 */
#include "platform/service_notifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/quote.hpp"

namespace wattlark::platform {

// Owns the descriptor; copying is deleted because a second owner would close it twice.
struct ServiceNotifier::Socket {
  Socket(int descriptor, sockaddr_un address, socklen_t length)
      : fd(descriptor), peer(address), peerLength(length) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  const int fd;
  const sockaddr_un peer;
  const socklen_t peerLength;
};

namespace {

// The view points into the environment itself, so it holds only until the variable is changed.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// "12": 12; anything else, a sign or a blank included, is no number.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12s" leaves end short of the text and is refused;
  // a value beyond 64 bits sets error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::optional<ServiceNotifier>> ServiceNotifier::Open(std::string_view address) {
  if (address.empty()) return std::nullopt;
  const auto refused = [address](std::string_view why) {
    return Fail(Error("NOTIFY_SOCKET " + Quote(address) + ": " + std::string(why)));
  };
  if (address.front() != '/' && address.front() != '@') {
    return refused("not an absolute path nor an abstract socket name");
  }
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  // An abstract name has no terminating zero: its length is the address's.
  const bool abstract = address.front() == '@';
  // With the 108 bytes Linux gives sun_path, a path may have 107 characters and an abstract name
  // 108, its @ included.
  if (address.size() + (abstract ? 0 : 1) > sizeof peer.sun_path) return refused("too long");
  std::memcpy(peer.sun_path, address.data(), address.size());
  // A leading zero byte marks an abstract name; it replaces the @ in place, so the size stays the
  // same.
  if (abstract) peer.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket for", address, errno));
  return ServiceNotifier(std::make_shared<const Socket>(fd, peer, length), std::string(address));
}

Result<std::optional<ServiceNotifier>> ServiceNotifier::FromEnvironment() {
  return Open(environment("NOTIFY_SOCKET").value_or(""));
}

std::optional<Error> ServiceNotifier::Send(std::string_view state) const {
  for (;;) {
    const ssize_t sent =
        ::sendto(socket_->fd, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&socket_->peer), socket_->peerLength);
    if (sent >= 0) return std::nullopt;
    // Only an interrupted send is repeated; MSG_NOSIGNAL makes a broken pipe an errno instead of a
    // SIGPIPE.
    if (errno != EINTR) return SystemError("notify", address_, errno);
  }
}

Result<std::optional<std::chrono::microseconds>> WatchdogTimeout(
    std::optional<std::string_view> usec, std::optional<std::string_view> pid, pid_t self) {
  if (!usec) return std::nullopt;
  const auto micros = wholeNumber(*usec);
  // The upper bound keeps the final cast to the signed rep from overflowing.
  if (!micros || *micros == 0 ||
      *micros > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return Fail(Error("WATCHDOG_USEC " + Quote(*usec) + ": not a positive number of microseconds"));
  }
  // Without a pid the timeout applies to this process.
  if (pid) {
    const auto watched = wholeNumber(*pid);
    if (!watched || *watched == 0) {
      return Fail(Error("WATCHDOG_PID " + Quote(*pid) + ": not a process id"));
    }
    // The watchdog was meant for another process (a parent that started us).
    if (*watched != static_cast<std::uint64_t>(self)) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*micros));
}

Result<std::optional<std::chrono::microseconds>> WatchdogTimeoutFromEnvironment() {
  return WatchdogTimeout(environment("WATCHDOG_USEC"), environment("WATCHDOG_PID"), ::getpid());
}

}  // namespace wattlark::platform
