#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace wattlark::testing {

// The service manager's end of the notification protocol: a datagram socket
// bound to `address` ("/path", or "@name" for an abstract one), as systemd
// binds the socket it names in $NOTIFY_SOCKET.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof bound.sun_path) return;
    std::memcpy(bound.sun_path, address.data(), address.size());
    const bool abstract = address.front() == '@';
    if (abstract) bound.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), length) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool Bound() const { return bound_; }

  // The next message, or nothing when none came within `bound`.
  std::optional<std::string> Receive(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&watched, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    std::array<char, 4096> buffer{};
    const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (count < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(count));
  }

 private:
  int fd_;
  bool bound_ = false;
};

}  // namespace wattlark::testing
