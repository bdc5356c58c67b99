#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wattlark::platform {

// The service manager's notification socket, as systemd documents it for
// sd_notify(3): each message is one datagram of "KEY=VALUE" lines ("READY=1",
// "WATCHDOG=1") sent to the AF_UNIX socket that $NOTIFY_SOCKET names, a path
// or, after "@", an abstract name. The protocol is this one datagram, so it is
// spoken here rather than through libsystemd, which every ARM build would need
// as a foreign-architecture library and every installation as a dependency.
class ServiceNotifier {
 public:
  // Nothing when `address` is empty: no service manager listens. Fails for an
  // address that names no AF_UNIX socket (neither "/..." nor "@...", too long)
  // or when no socket can be made.
  static Result<std::optional<ServiceNotifier>> Open(std::string_view address);
  // Open with $NOTIFY_SOCKET.
  static Result<std::optional<ServiceNotifier>> FromEnvironment();

  // Sends one message. Fails with the reason, naming the address:
  // "notify /run/systemd/notify: connection refused".
  std::optional<Error> Send(std::string_view state) const;

  const std::string& Address() const { return address_; }

 private:
  struct Socket;
  ServiceNotifier(std::shared_ptr<const Socket> socket, std::string address)
      : socket_(std::move(socket)), address_(std::move(address)) {}

  std::shared_ptr<const Socket> socket_;
  std::string address_;
};

// How long the service manager waits for a "WATCHDOG=1" before it counts the
// service as hung, as sd_watchdog_enabled(3) reads it: `usec` ($WATCHDOG_USEC)
// microseconds, unless `pid` ($WATCHDOG_PID) names another process than
// `self`. Nothing when `usec` is absent; fails for a value that is not a
// positive whole number.
Result<std::optional<std::chrono::microseconds>> WatchdogTimeout(
    std::optional<std::string_view> usec, std::optional<std::string_view> pid, pid_t self);
// WatchdogTimeout with the environment of this process.
Result<std::optional<std::chrono::microseconds>> WatchdogTimeoutFromEnvironment();

}  // namespace wattlark::platform
