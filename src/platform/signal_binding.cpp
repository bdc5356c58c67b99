/*
 * Turns SIGINT and SIGTERM into a stop request. Bind blocks both signals, opens a signalfd and an
 * eventfd, and starts a watcher thread that polls them; the first signal it sees requests stop on
 * the shared stop source. Release, also run by the destructor, wakes and joins the watcher before
 * it closes the descriptors and restores the mask. Bind and Release belong on the same thread,
 * since pthread_sigmask changes just the caller's mask.
 */
#include "platform/signal_binding.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/start_thread.hpp"

namespace wattlark::platform {
namespace {

sigset_t BoundSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void DrainSignals(int signalFd) {
  signalfd_siginfo info;
  // The descriptor is non-blocking, so read fails once no signal is pending, and that ends the
  // loop.
  while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

}  // namespace

struct SignalBinding::State {
  std::stop_source source;
  sigset_t previousMask{};
  int signalFd = -1;
  int wakeFd = -1;
  std::thread watcher;
  bool released = false;

  // The first signal cancels; every later one is read and dropped until release.
  // Until then it must not end: the signals stay blocked in every thread, so
  // without it SIGTERM could no longer stop the process.
  void Watch(FatalReport& report) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report.Report("signal watcher", "poll: " + SystemReason(errno));
        return;
      }
      // Release is tested first; a signal pending at the same moment is left for Release to drain.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        DrainSignals(signalFd);
        // Repeating this for later signals has no effect on a source already stopped.
        source.request_stop();
      }
    }
  }
};

Result<SignalBinding> SignalBinding::Bind(FatalReport& report) {
  auto state = std::make_unique<State>();
  const sigset_t signals = BoundSignals();
  // New threads inherit this mask, so other threads have to start after this call, or they could
  // still take the signals.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &signals, &state->previousMask); err != 0) {
    return Fail(Error("block signals: " + SystemReason(err)));
  }
  state->signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (state->signalFd < 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
    return Fail(Error("signalfd: " + SystemReason(err)));
  }
  state->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wakeFd < 0) {
    const int err = errno;
    ::close(state->signalFd);
    ::pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
    return Fail(Error("eventfd: " + SystemReason(err)));
  }
  // The State sits on the heap, so this pointer stays valid when the binding moves; report has to
  // outlive the watcher.
  State* raw = state.get();
  auto watcher = StartThread("signal watcher", [raw, &report] {
    RunReporting(report, "signal watcher", [raw, &report] { raw->Watch(report); });
  });
  if (!watcher) {
    ::close(state->wakeFd);
    ::close(state->signalFd);
    ::pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
    return Fail(watcher.error());
  }
  state->watcher = std::move(*watcher);
  return SignalBinding(std::move(state));
}

SignalBinding::SignalBinding(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignalBinding::SignalBinding(SignalBinding&&) noexcept = default;
SignalBinding& SignalBinding::operator=(SignalBinding&&) noexcept = default;

SignalBinding::~SignalBinding() {
  Release();
}

std::stop_token SignalBinding::Context() const {
  return state_->source.get_token();
}
std::stop_source SignalBinding::Source() const {
  return state_->source;
}

void SignalBinding::Release() {
  // A moved-from binding has no state, and a second call finds released set; both return at once.
  if (!state_ || state_->released) return;
  state_->released = true;
  const std::uint64_t one = 1;
  // The watcher never reads wakeFd, so after this one write it stays readable until the poll sees
  // it.
  [[maybe_unused]] const ssize_t ignored = ::write(state_->wakeFd, &one, sizeof one);
  state_->watcher.join();
  // Signals that arrived after the watcher's last look are absorbed too.
  DrainSignals(state_->signalFd);
  ::close(state_->signalFd);
  ::close(state_->wakeFd);
  ::pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
}

}  // namespace wattlark::platform
