/*
 * Writes a configuration and a password file into a temporary directory, then runs the broker on
 * them. The command kept in command_ rebuilds the configuration from the ports it is given, which
 * lets Restart() bring the broker back with the same ones. The log in that directory is also how
 * Reload() learns that the signal has taken effect.
 */
#include "support/mosquitto.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "support/run_command.hpp"
#include "support/text_predicates.hpp"

namespace wattlark::testing {

namespace {

// Needs at least as many ports as listeners: ports[i] goes to listeners[i]. Global settings must
// come first, since mosquitto applies listener options to the last "listener" line above them.
std::string configText(const MosquittoOptions& options, std::span<const std::uint16_t> ports,
                       const std::filesystem::path& passwords) {
  std::string text =
      "per_listener_settings false\n"
      "persistence false\n"
      "log_dest stderr\n"
      "log_type all\n"
      "connection_messages true\n";
  // mosquitto drops to its own user when started as root, and could then not
  // read our temporary files.
  if (::geteuid() == 0) text += "user root\n";
  if (options.users.empty()) {
    text += "allow_anonymous true\n";
  } else {
    text += "allow_anonymous false\npassword_file " + passwords.string() + "\n";
  }
  for (const auto& line : options.extraConfig)
    text += line + "\n";
  for (std::size_t i = 0; i < options.listeners.size(); ++i) {
    const auto& listener = options.listeners[i];
    text += "\nlistener " + std::to_string(ports[i]) + " 127.0.0.1\n";
    if (listener.protocol == MosquittoListener::Protocol::kWebSockets) {
      text += "protocol websockets\n";
    }
    if (listener.tls) {
      text += "certfile " + listener.tls->cert.string() + "\n";
      text += "keyfile " + listener.tls->key.string() + "\n";
    }
    for (const auto& line : listener.extraConfig)
      text += line + "\n";
  }
  return text;
}

std::optional<Error> writePasswords(const std::vector<Login>& users,
                                    const std::filesystem::path& file,
                                    const std::filesystem::path& log) {
  bool first = true;
  for (const auto& user : users) {
    std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
    // The -c option creates the file and overwrites an existing one, so only the first user gets
    // it; given each time, it would leave just the last user.
    if (first) argv.push_back("-c");
    argv.insert(argv.end(), {file.string(), user.user, user.password});
    if (auto error = RunCommand(argv, log)) return error;
    first = false;
  }
  ::chmod(file.c_str(), 0600);
  return std::nullopt;
}

}  // namespace

Result<Mosquitto> Mosquitto::Start(MosquittoOptions options) {
  Mosquitto broker;
  broker.dir_ = std::make_unique<TempDir>();
  const auto dir = broker.dir_->Path();
  const auto passwords = dir / "passwords";
  if (!options.users.empty()) {
    if (auto error = writePasswords(options.users, passwords, dir / "mosquitto_passwd.log")) {
      return Fail(*error);
    }
  }
  const auto config = dir / "mosquitto.conf";
  // The command outlives this call, so it holds copies of the options and paths. The TempDir is
  // captured by its heap address, which stays the same when the broker object is moved out.
  broker.command_ = [options, config, passwords, dir = broker.dir_.get()](
                        std::span<const std::uint16_t> ports) -> Result<std::vector<std::string>> {
    dir->Write(config.filename().string(), configText(options, ports, passwords));
    return std::vector<std::string>{"mosquitto", "-c", config.string()};
  };
  auto process =
      StartServer(broker.command_, options.listeners.size(), dir / "mosquitto.log", broker.ports_);
  if (!process) return Fail(process.error());
  broker.process_ = *std::move(process);
  return broker;
}

std::optional<Error> Mosquitto::Restart() {
  if (process_->Running()) return Error("mosquitto is still running");
  auto process = RestartServer(command_, ports_, dir_->Path() / "mosquitto.log");
  if (!process) return process.error();
  process_ = *std::move(process);
  return std::nullopt;
}

std::optional<Error> Mosquitto::Reload(std::chrono::milliseconds bound) {
  constexpr std::string_view kReloaded = "Reloading config.";
  auto reloads = [this, kReloaded] { return CountOf(Log(), kReloaded); };
  // Counted before the signal, or a quick reload could already be included and the loop would wait
  // for another. The log may hold earlier reloads: with 2 of them, the wait ends when the count is
  // no longer 2.
  const std::size_t before = reloads();
  process_->Signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (reloads() == before) {
    // A broker that has ended can log nothing more, so this reports it at once instead of using up
    // the bound.
    if (!process_->Running()) return Error("mosquitto ended instead of reloading");
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("mosquitto did not reload its configuration within " +
                   std::to_string(bound.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string Mosquitto::Log() const {
  return ReadFileText(dir_->Path() / "mosquitto.log");
}

}  // namespace wattlark::testing
