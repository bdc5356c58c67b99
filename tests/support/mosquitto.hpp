#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/login.hpp"
#include "support/loopback.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace wattlark::testing {

struct MosquittoListener {
  enum class Protocol { kMqtt, kWebSockets };
  Protocol protocol = Protocol::kMqtt;
  // Serve TLS with this certificate (see TestCa::IssueServer).
  std::optional<CertificateFiles> tls{};
  // More lines for this listener's section: the settings mosquitto takes per
  // listener, e.g. "max_qos 1", which it ignores above the first listener.
  std::vector<std::string> extraConfig{};
};

struct MosquittoOptions {
  // One listener per entry, each on its own port of 127.0.0.1. (mosquitto
  // 2.0.11 binds a WebSocket listener on every interface whatever address it
  // is given; the tests only ever connect to 127.0.0.1.)
  std::vector<MosquittoListener> listeners{MosquittoListener{}};
  // When not empty, only these users may connect (a password file made with
  // mosquitto_passwd); otherwise anonymous clients are welcome.
  std::vector<Login> users{};
  // More lines for the configuration, above the listeners: global settings,
  // e.g. "retain_available false" or "max_keepalive 10".
  std::vector<std::string> extraConfig{};
};

// A real mosquitto broker for a test, run in the foreground on free loopback
// ports and stopped by its pid when the object goes. Its configuration,
// password file and log live in a temporary directory removed with it.
class Mosquitto {
 public:
  static Result<Mosquitto> Start(MosquittoOptions options = {});

  // The port of listener `index`, in the order of MosquittoOptions::listeners.
  std::uint16_t Port(std::size_t index = 0) const { return ports_.at(index); }
  pid_t Pid() const { return process_->Pid(); }
  bool Running() { return process_->Running(); }

  // Stops the broker (SIGTERM, then SIGKILL) and waits until it has ended.
  void Stop() { process_->Stop(); }
  // Kills it at once, like a crash.
  void Kill() { process_->Kill(); }
  // Starts it again on the same ports; the broker must be stopped.
  std::optional<Error> Restart();
  // Makes the running broker read its configuration again (SIGHUP), such as
  // an ACL file the test has rewritten, and waits until it says it has, at
  // most `bound`.
  std::optional<Error> Reload(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // What the broker has logged so far, for failure messages.
  std::string Log() const;

 private:
  Mosquitto() = default;

  std::unique_ptr<TempDir> dir_;
  ServerCommand command_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace wattlark::testing
