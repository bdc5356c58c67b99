/*
 * Starts a child process with posix_spawnp, keeps its output and learns of its end through a
 * pidfd. Both constructors go through spawn(), which sets either pid_ or spawnError_. For
 * collected output, a thread in Collect() moves bytes from two pipes into stdout_ and stderr_
 * under mutex_ and signals changed_, on which the waiting methods sleep. Only reap() fills
 * status_; after that the pid is no longer signalled or waited for, as the system may have given
 * it to another process. status_ is not under mutex_, so calls that reap or signal belong on one
 * thread.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/secrets.hpp"

extern char** environ;

namespace wattlark::testing {
namespace {

// The path posix_spawnp would run for `name`, or "" when PATH has none: a
// peer that is not installed fails to start with its name, not as an exit
// status of the program in front of it.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory: "/a::/b" tries /a/name, ./name and /b/name
    // in turn.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Builds the child's environment through a map, so each variable appears once and a value in
// `extra` replaces the test's own. Entries are split at the first '=', so A=b=c keeps the value
// b=c.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> result;
  for (const auto& [key, value] : merged)
    result.push_back(key + "=" + value);
  return result;
}

// Builds the null-terminated array that exec needs. The pointers lead into `texts`, which must
// stay alive and unchanged until the spawn call has returned.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A cross build's test programs run under an emulator (qemu-arm-static), and so must every
// program that build made, such as the wattlark binary: the kernel here cannot start them.
// The host's own programs (mosquitto, openssl, the proxies) start as they are. The build's
// program may also come behind a host program that runs it (setpriv ... -- wattlark): the
// emulator then goes right before it.
std::vector<std::string> WithLauncher(std::vector<std::string> argv) {
#ifdef WATTLARK_TEST_LAUNCHER
  // The closing slash keeps a sibling directory such as build2 from matching build.
  const std::string buildDir = WATTLARK_TEST_BUILD_DIR "/";
  auto madeByTheBuild = [&](const std::string& arg) {
    char resolved[PATH_MAX];
    // A bare word is ruled out first, since access() would take it as a file in the current
    // directory. realpath() resolves links and relative paths before the prefix is compared.
    return arg.find('/') != std::string::npos && ::access(arg.c_str(), X_OK) == 0 &&
           ::realpath(arg.c_str(), resolved) != nullptr &&
           std::string_view(resolved).substr(0, buildDir.size()) == buildDir;
  };
  const auto program = std::ranges::find_if(argv, madeByTheBuild);
  if (program == argv.end()) return argv;
  std::vector<std::string> launcher;
  const std::string_view words = WATTLARK_TEST_LAUNCHER;  // a CMake list: words and ';'
  for (std::size_t start = 0; start <= words.size();) {
    // After the last word find() gives npos, which is cut to the size; `start` then goes one past
    // it and ends the loop. "a;;b" yields a and b, without the empty word.
    const std::size_t end = std::min(words.find(';', start), words.size());
    if (end > start) launcher.emplace_back(words.substr(start, end - start));
    start = end + 1;
  }
  argv.insert(program, launcher.begin(), launcher.end());
  return argv;
#else
  return argv;
#endif
}

ExitStatus Decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  std::vector<std::string> environment = MergedEnvironment(env);
  // Must come before the moves below. It gets the merged environment, so inherited variables count
  // too.
  secrets_.AddCommand(argv, environment);
  spawn(std::move(argv), std::move(environment), std::nullopt);
}

Subprocess::Subprocess(std::vector<std::string> argv, const OutputFile& output) : peer_(true) {
  // posix_spawn cannot ask for a parent-death signal; setpriv sets it in the
  // child, then runs the peer in the same process.
  argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  spawn(std::move(argv), MergedEnvironment({}), output);
}

Result<std::unique_ptr<Subprocess>> Subprocess::StartWithOutputTo(
    const std::vector<std::string>& argv, const std::filesystem::path& output) {
  if (argv.empty()) return Fail(Error("start: empty command"));
  if (findProgram(argv[0]).empty()) return Fail(Error("start " + argv[0] + ": not found in PATH"));
  std::unique_ptr<Subprocess> process(new Subprocess(argv, OutputFile{output}));
  if (!process->Started()) return Fail(SystemError("start", argv[0], process->spawnError_));
  return process;
}

void Subprocess::spawn(std::vector<std::string> argv, std::vector<std::string> environment,
                       const std::optional<OutputFile>& output) {
  argv = WithLauncher(std::move(argv));
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (!output) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      spawnError_ = errno;
      return;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      spawnError_ = errno;
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    // File actions run in the order added: the pipe ends are copied to 1 and 2 before closefrom
    // closes the originals. The copies do not inherit O_CLOEXEC, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  }
  // The test's sockets must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with default signal handling and an empty mask, whatever the test did.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the signal mask and the default set are ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argPointers = Pointers(argv);
  auto envPointers = Pointers(environment);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv.at(0).c_str(), &actions, &attributes,
                                 argPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copies of the write ends must go, or Collect() would never see the end of the
  // output.
  if (!output) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
  }
  // posix_spawnp returns the error number rather than setting errno. pid_ stays -1, so Started()
  // is false and no collector runs.
  if (err != 0) {
    spawnError_ = err;
    if (!output) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
    }
    return;
  }
  pid_ = pid;
  // Nothing has reaped the child yet, so the pid still names it even if it has already ended.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (output) {
    // There is nothing to collect, so Wait() must not wait for it.
    outputDone_ = true;
  } else {
    collector_ = std::thread([this, out = outPipe[0], errFd = errPipe[0]] { Collect(out, errFd); });
  }
}

Subprocess::~Subprocess() {
  if (peer_) {
    Stop();
  } else {
    Kill();
  }
  // The collector runs until both pipes end, so the process is ended first. After the join the
  // output is complete for the secret check.
  if (collector_.joinable()) collector_.join();
  if (pidFd_ >= 0) ::close(pidFd_);
  checkForSecrets();
}

void Subprocess::reap(int options) {
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  // With WNOHANG a child that is still running gives 0, which leaves status_ empty.
  if (reaped == pid_) status_ = Decode(status);
}

bool Subprocess::Running() {
  if (pid_ <= 0 || status_) return false;
  reap(WNOHANG);
  return !status_;
}

void Subprocess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (!Wait(grace)) Kill();
}

void Subprocess::Kill() {
  // Besides a reused pid, this guards against a pid_ of -1, which kill() takes as every process it
  // may signal.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

void Subprocess::checkForSecrets() {
  if (secretsChecked_) return;
  secretsChecked_ = true;
  const std::lock_guard lock(mutex_);
  for (const auto* output : {&stderr_, &stdout_}) {
    if (secrets_.ShownIn(*output)) {
      ADD_FAILURE() << "the " << (output == &stderr_ ? "standard error" : "standard output")
                    << " of pid " << pid_ << " shows a password in clear:\n"
                    << *output;
    }
  }
}

void Subprocess::Collect(int outFd, int errFd) {
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        ::close(fds[i].fd);
        // poll() skips a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  outputDone_ = true;
  // Waiters for text that never came must learn that no more will come.
  changed_.notify_all();
}

void Subprocess::Signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool Subprocess::WaitForStderr(const std::function<bool(const std::string&)>& ready,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `ready` runs with mutex_ held, so it must not call Stdout() or Stderr(), which lock it again.
  // It is asked once more after the wait because the end of the output also ends the wait, with or
  // without a match.
  return changed_.wait_for(lock, timeout, [&] { return ready(stderr_) || outputDone_; }) &&
         ready(stderr_);
}

bool Subprocess::WaitForStderrText(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForStderr([&](const std::string& err) { return err.find(text) != std::string::npos; },
                       timeout);
}

std::optional<ExitStatus> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fd{pidFd_, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A pidfd becomes readable when its process ends. After an interrupted poll the time left is
    // worked out again, so signals do not stretch the timeout.
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    reap(WNOHANG);
    if (status_) break;
  }
  // The output pipes close when the process (and anything that inherited them) is gone.
  {
    std::unique_lock lock(mutex_);
    // One deadline covers both waits: of 5 s, a process that ends after 3 s leaves 2 s for its
    // output. If something still holds the pipes open by then, the status is returned and the
    // secret check is left to the destructor, as the output may still grow.
    if (!changed_.wait_until(lock, deadline, [&] { return outputDone_; })) return status_;
  }
  checkForSecrets();
  return status_;
}

std::string Subprocess::Stdout() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string Subprocess::Stderr() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace wattlark::testing
