#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace wattlark::testing {

// An address that never answers: a TCP listener whose accept queue is full,
// so the kernel drops every further SYN without a word, as a firewall or a
// broken IPv6 path does. The connection that fills the queue is its own.
// The descriptors close with the object.
class SilentListener {
 public:
  // On `address` ("127.0.0.1", "::1") and `port` (0 for a free one).
  static Result<SilentListener> Start(const std::string& address, std::uint16_t port = 0);
  SilentListener(SilentListener&& other) noexcept;
  SilentListener& operator=(SilentListener&&) = delete;
  SilentListener(const SilentListener&) = delete;
  ~SilentListener();

  std::uint16_t Port() const { return port_; }
  // Takes the queued connection off the queue: the next SYN that comes (a
  // retransmission, about a second after the first) gets through.
  std::optional<Error> Open();

 private:
  SilentListener() = default;

  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace wattlark::testing
