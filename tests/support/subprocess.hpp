#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wattlark::testing {

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = 0;         // exit code, or the signal number
};

// A child process for tests: its standard output and error are collected,
// every wait is bounded, and the destructor kills it (SIGKILL) by pid and
// reaps it if it is still running.
//
// It also stands guard over secrets: once the process has ended (Wait) or is
// killed, the test fails if its output shows the password of a URL among its
// arguments or of a proxy variable in its environment (all_proxy, http_proxy,
// https_proxy, either case). Passwords shorter than 4 bytes are not looked
// for: they would turn up in ordinary text.
class Subprocess {
 public:
  // Starts `argv[0]` (looked up in PATH when it holds no slash) with `argv`,
  // the test's environment plus `env` (an empty value unsets a variable), and
  // standard input connected to /dev/null.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }

  void Signal(int signal) const;

  // Waits until the collected standard error satisfies `ready`.
  bool WaitForStderr(const std::function<bool(const std::string&)>& ready,
                     std::chrono::milliseconds timeout);
  // Waits until standard error holds `text`.
  bool WaitForStderrText(const std::string& text, std::chrono::milliseconds timeout);

  // Waits for the process to end and for its output to be read to the end.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void Collect(int outFd, int errFd);
  void checkForSecrets();

  std::vector<std::string> secrets_;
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
