#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace wattlark::testing {

// A program run by a test, stopped by its pid when the object goes.
//
// Its standard input is /dev/null and its standard output and error are
// appended to a file. It gets none of the test's open descriptors, default
// handling of the usual signals, and an empty signal mask. It is killed if the
// thread that started it ends (PR_SET_PDEATHSIG), so a crashed or timed-out
// test leaves no peer behind: start peers from the test's main thread.
class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH).
  static Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                    const std::filesystem::path& output);

  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the process has not ended (and not been reaped).
  bool Running();

  // Waits until the process ends, at most `bound`; its exit status (128 + the
  // signal number when a signal ended it), or an error when it did not end.
  Result<int> WaitForExit(std::chrono::milliseconds bound);

  // SIGTERM, then SIGKILL if it has not ended within `grace`; returns once it
  // has ended and been reaped. Does nothing when it is not running.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL at once, then reaps it.
  void Kill();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;  // -1 once reaped
  int status_ = 0;
};

// Runs a command to its end within `bound`; fails naming the command and
// quoting its output when it cannot start, exits with a non-zero status or
// takes too long.
std::optional<Error> RunCommand(const std::vector<std::string>& argv,
                                const std::filesystem::path& output,
                                std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace wattlark::testing
