#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "support/secrets.hpp"

namespace wattlark::testing {

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = 0;         // exit code, or the signal number
};

// A child process for tests: every wait is bounded, waits for its end are
// waits on a pidfd (no polling), and the destructor stops it by pid and reaps
// it if it is still running. It starts with standard input on /dev/null,
// none of the test's open descriptors, default handling of every signal and
// an empty signal mask.
//
// Two ways to keep its output:
// - collected in memory (the wattlark binary under test): tests wait on its
//   standard error, and the destructor kills it (SIGKILL). It also stands
//   guard over secrets: once the process has ended (Wait) or is killed, the
//   test fails if its output shows the password of a URL among its arguments
//   or of a proxy variable in its environment (all_proxy, http_proxy,
//   https_proxy, either case). Passwords shorter than 4 bytes are not looked
//   for: they would turn up in ordinary text.
// - appended to a file (peers: mosquitto, proxies, openssl), read when a test
//   fails. Such a peer is also killed when the thread that started it ends
//   (parent-death signal), so a crashed or timed-out test leaves no peer
//   behind: start peers from the test's main thread. The destructor lets it
//   end on SIGTERM first, as a peer would in service.
class Subprocess {
 public:
  // Starts `argv[0]` (looked up in PATH when it holds no slash) with `argv`
  // and the test's environment plus `env` (an empty value unsets a variable);
  // its output is collected. Started() tells whether it started.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  // Starts `argv[0]` with its standard output and error appended to `output`.
  static Result<std::unique_ptr<Subprocess>> StartWithOutputTo(const std::vector<std::string>& argv,
                                                               const std::filesystem::path& output);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  // True while the process has not ended.
  bool Running();

  void Signal(int signal) const;

  // Waits until the collected standard error satisfies `ready`.
  bool WaitForStderr(const std::function<bool(const std::string&)>& ready,
                     std::chrono::milliseconds timeout);
  // Waits until standard error holds `text`.
  bool WaitForStderrText(const std::string& text, std::chrono::milliseconds timeout);

  // Waits for the process to end and for its collected output to be read to
  // the end.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // SIGTERM, then SIGKILL if it has not ended within `grace`; returns once it
  // has ended and been reaped.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL at once, then reaps it.
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  struct OutputFile {
    std::filesystem::path path;
  };
  Subprocess(std::vector<std::string> argv, const OutputFile& output);
  void spawn(std::vector<std::string> argv, std::vector<std::string> environment,
             const std::optional<OutputFile>& output);
  void Collect(int outFd, int errFd);
  void checkForSecrets();
  void reap(int options);

  bool peer_ = false;
  int spawnError_ = 0;

  Secrets secrets_;
  bool secretsChecked_ = false;

  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool outputDone_ = false;
  std::thread collector_;
};

}  // namespace wattlark::testing
