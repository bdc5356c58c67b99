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

// A real microsocks SOCKS5 proxy on a free port of 127.0.0.1, stopped by its
// pid when the object goes. Given a login, it accepts only clients that
// authenticate with it (RFC 1929).
class Microsocks {
 public:
  static Result<Microsocks> Start(std::optional<Login> login = std::nullopt);

  std::uint16_t Port() const { return ports_.at(0); }
  pid_t Pid() const { return process_->Pid(); }
  void Stop() { process_->Stop(); }
  std::string Log() const;

 private:
  Microsocks() = default;

  std::unique_ptr<TempDir> dir_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace wattlark::testing
