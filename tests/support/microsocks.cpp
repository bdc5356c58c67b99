/*
 * Runs the proxy as a child process on one loopback port, with its log in a temporary directory
 * that the object owns and Log() reads back.
 */
#include "support/microsocks.hpp"

#include "support/loopback.hpp"

namespace wattlark::testing {

Result<Microsocks> Microsocks::Start(std::optional<Login> login) {
  Microsocks proxy;
  proxy.dir_ = std::make_unique<TempDir>();
  // `login` is captured by reference, so this command must not be used after Start returns.
  auto command =
      [&login](std::span<const std::uint16_t> ports) -> Result<std::vector<std::string>> {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p",
                                     std::to_string(ports[0])};
    if (login) argv.insert(argv.end(), {"-u", login->user, "-P", login->password});
    return argv;
  };
  auto process = StartServer(command, 1, proxy.dir_->Path() / "microsocks.log", proxy.ports_);
  if (!process) return Fail(process.error());
  proxy.process_ = *std::move(process);
  return proxy;
}

std::string Microsocks::Log() const {
  return ReadFileText(dir_->Path() / "microsocks.log");
}

}  // namespace wattlark::testing
