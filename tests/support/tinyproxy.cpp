/*
 * Runs tinyproxy from a configuration generated out of the options, with that file and the log
 * kept in a temporary directory the object owns.
 */
#include "support/tinyproxy.hpp"

#include "support/loopback.hpp"

namespace wattlark::testing {

Result<Tinyproxy> Tinyproxy::Start(TinyproxyOptions options) {
  Tinyproxy proxy;
  // Held by pointer so that the directory stays in place when the proxy object is moved out to the
  // caller.
  proxy.dir_ = std::make_unique<TempDir>();
  const TempDir& dir = *proxy.dir_;
  // Builds the configuration only once StartServer supplies the port. It captures locals by
  // reference, so it must not be called after Start returns.
  auto command = [&options,
                  &dir](std::span<const std::uint16_t> ports) -> Result<std::vector<std::string>> {
    std::string config = "Port " + std::to_string(ports[0]) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Allow 127.0.0.1\n"
                         "Timeout 30\n"
                         "MaxClients 20\n"
                         "LogLevel Info\n";
    for (std::uint16_t port : options.connectPorts) {
      config += "ConnectPort " + std::to_string(port) + "\n";
    }
    if (options.basicAuth) {
      config += "BasicAuth " + options.basicAuth->user + " " + options.basicAuth->password + "\n";
    }
    const auto file = dir.Write("tinyproxy.conf", config);
    // -d keeps tinyproxy from detaching, so the process started here remains the proxy itself.
    return std::vector<std::string>{"tinyproxy", "-d", "-c", file.string()};
  };
  auto process = StartServer(command, 1, dir.Path() / "tinyproxy.log", proxy.ports_);
  if (!process) return Fail(process.error());
  proxy.process_ = *std::move(process);
  return proxy;
}

std::string Tinyproxy::Log() const {
  return ReadFileText(dir_->Path() / "tinyproxy.log");
}

}  // namespace wattlark::testing
