#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/login.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::testing {

struct TinyproxyOptions {
  // Require "Proxy-Authorization: Basic" with this login.
  std::optional<Login> basicAuth{};
  // The only ports CONNECT may reach; empty allows every port.
  std::vector<std::uint16_t> connectPorts{};
};

// A real tinyproxy HTTP proxy (CONNECT tunnels) on a free port of 127.0.0.1,
// open to 127.0.0.1 only, run in the foreground and stopped by its pid when
// the object goes.
class Tinyproxy {
 public:
  static Result<Tinyproxy> Start(TinyproxyOptions options = {});

  std::uint16_t Port() const { return ports_.at(0); }
  pid_t Pid() const { return process_->Pid(); }
  void Stop() { process_->Stop(); }
  // What the proxy has logged so far: one line per request, among others.
  std::string Log() const;

 private:
  Tinyproxy() = default;

  std::unique_ptr<TempDir> dir_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace wattlark::testing
