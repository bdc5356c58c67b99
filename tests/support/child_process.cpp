/*
 * Runs programs as children of the test and follows each by pid until it is reaped. Start looks up
 * the program and builds the argument list before forking; the child then resets what it inherited
 * and executes the program. Running and Kill do the reaping: they keep the decoded status and set
 * pid_ to -1, so that no later call touches a pid the system may have reused. WaitForExit polls
 * Running, and Stop falls back on Kill.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "support/temp_dir.hpp"

namespace wattlark::testing {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// PATH lookup before fork: the child may only make async-signal-safe calls.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs = dirs.empty() ? "." : dirs;
  while (true) {
    auto colon = dirs.find(':');
    // An empty PATH element means the current directory: "/opt/bin::/bin" tries /opt/bin, then
    // ".", then /bin.
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

[[noreturn]] void execChild(const std::string& program, std::vector<char*>& argv,
                            const char* output, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended between fork and prctl, and then no death signal would come; a
  // changed parent pid shows it.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
  // reset.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
    ::signal(sig, SIG_DFL);

  int in = ::open("/dev/null", O_RDONLY);
  // Both output streams share this one open file, so neither overwrites the other.
  int out = ::open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  // The test's sockets must not live on in the peer.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 1024; ++fd)
      ::close(fd);
  }
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                         const std::filesystem::path& output) {
  if (argv.empty()) return Fail(Error("start: empty command"));
  const std::string program = findProgram(argv[0]);
  if (program.empty()) return Fail(Error("start " + argv[0] + ": not found in PATH"));
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string outputPath = output.string();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SystemError("fork for", argv[0], errno));
  // execChild does not return, so only the parent goes on. A failed exec is no error of Start: it
  // shows later as exit status 127.
  if (pid == 0) execChild(program, args, outputPath.c_str(), parent);
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process owned so far is ended and reaped first, since its pid is about to be
    // overwritten.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

bool ChildProcess::Running() {
  // With pid -1, waitpid would reap any child of the test.
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = decodeStatus(status);
    pid_ = -1;
    return false;
  }
  return true;
}

Result<int> ChildProcess::WaitForExit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Running is asked before the clock, so even a zero bound reports a process that has already
  // ended.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error("process " + std::to_string(pid_) + " still running after " +
                        std::to_string(bound.count()) + " ms"));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (!WaitForExit(grace)) Kill();
}

void ChildProcess::Kill() {
  // With pid -1, kill would signal every process the test is allowed to signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decodeStatus(status);
  pid_ = -1;
}

std::optional<Error> RunCommand(const std::vector<std::string>& argv,
                                const std::filesystem::path& output,
                                std::chrono::milliseconds bound) {
  auto child = ChildProcess::Start(argv, output);
  if (!child) return child.error();
  auto status = child->WaitForExit(bound);
  if (!status) {
    child->Kill();
    return Error::Wrap(argv[0] + ": ", status.error());
  }
  if (*status != 0) {
    // The file is appended to, so the quoted text also holds whatever was in it before this
    // command.
    return Error(argv[0] + " exited with status " + std::to_string(*status) + ": " +
                 ReadFileText(output));
  }
  return std::nullopt;
}

}  // namespace wattlark::testing
