/*
 * Builds a TCP port that stops answering by filling its own accept queue. Start binds and listens,
 * learns the port, then connects a second socket that nobody accepts. Open later accepts that
 * connection to make room. Both descriptors belong to the object and move with it.
 */
#include "support/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace wattlark::testing {

namespace {

// The socket address of address:port, IPv4 or IPv6.
std::optional<sockaddr_storage> socketAddress(const std::string& address, std::uint16_t port,
                                              socklen_t& length) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton returns 1 only for text it can parse, so anything that is not IPv4 is tried as IPv6,
  // and a host name ends with nothing.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
    return storage;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    return storage;
  }
  return std::nullopt;
}

}  // namespace

Result<SilentListener> SilentListener::Start(const std::string& address, std::uint16_t port) {
  socklen_t length = 0;
  auto where = socketAddress(address, port, length);
  if (!where) return Fail(Error("silent listener: not an address: " + address));
  // Owns the descriptors from here on: an early return closes whatever was opened so far.
  SilentListener silent;
  auto fail = [&](const char* op) {
    return Fail(SystemError(op, address + " port " + std::to_string(port), errno));
  };
  silent.listener_ = ::socket(where->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (silent.listener_ < 0) return fail("socket");
  auto* sockaddress = reinterpret_cast<sockaddr*>(&*where);
  // A backlog of 0 lets one connection into the queue and drops the rest.
  if (::bind(silent.listener_, sockaddress, length) != 0) return fail("bind");
  if (::listen(silent.listener_, 0) != 0) return fail("listen");
  // Overwrites `where` with the bound address. When `port` is 0 this is how the chosen port is
  // learned, and the connect below needs it.
  if (::getsockname(silent.listener_, sockaddress, &length) != 0) return fail("getsockname");
  silent.port_ =
      ntohs(where->ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&*where)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&*where)->sin6_port);
  silent.filler_ = ::socket(where->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (silent.filler_ < 0) return fail("socket");
  // The kernel completes the handshake without an accept, so this blocking call returns with the
  // connection left in the queue.
  if (::connect(silent.filler_, sockaddress, length) != 0) return fail("connect");
  return silent;
}

// The source is left with -1, so its destructor closes nothing.
SilentListener::SilentListener(SilentListener&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      filler_(std::exchange(other.filler_, -1)),
      port_(other.port_) {}

SilentListener::~SilentListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

std::optional<Error> SilentListener::Open() {
  // Blocks while the queue is empty, as it may be on a second call. Only taking the connection off
  // matters, so the new descriptor is closed at once.
  const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return SystemError("accept", "silent listener", errno);
  ::close(accepted);
  return std::nullopt;
}

}  // namespace wattlark::testing
