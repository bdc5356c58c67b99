/*
 * Lets one thread wait for input while another closes the descriptor. A read counts itself in
 * under the mutex, then polls the descriptor and an eventfd without the lock. Close bars new
 * reads, signals the eventfd to end the poll, and waits for the count to reach zero before it
 * closes the descriptor. So each way out of a counted read must call leaveRead() exactly once, or
 * Close would wait forever.
 */
#include "platform/interruptible_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace wattlark::platform {

Result<std::shared_ptr<InterruptibleFd>> InterruptibleFd::Adopt(int fd, std::string path) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved before close(), which may overwrite errno.
    const int errnum = errno;
    ::close(fd);
    return Fail(SystemError("eventfd for", path, errnum));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<InterruptibleFd>(new InterruptibleFd(fd, wake, std::move(path)));
}

InterruptibleFd::~InterruptibleFd() {
  // Nobody else holds this object any more, so no read can be in flight.
  if (!closed_) ::close(fd_);
  ::close(wake_);
}

Error InterruptibleFd::closedError(std::string_view op) const {
  std::string prefix;
  prefix.append(op).append(" ").append(path_).append(": ");
  return Error::Wrap(prefix, kFileClosed);
}

void InterruptibleFd::leaveRead() {
  std::lock_guard lock(mutex_);
  // Lowered under the mutex, so the change cannot slip in between Close() checking the count and
  // going to sleep.
  if (--readsInFlight_ == 0) idle_.notify_all();
}

Result<std::size_t> InterruptibleFd::Read(std::span<char> buffer) {
  return read(buffer, std::nullopt);
}

Result<std::size_t> InterruptibleFd::Read(std::span<char> buffer,
                                          std::chrono::steady_clock::time_point deadline) {
  return read(buffer, deadline);
}

Result<std::size_t> InterruptibleFd::read(
    std::span<char> buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using std::chrono::milliseconds;
  // With an empty buffer read(2) may return 0, which below would pass for the end of the file.
  if (buffer.empty()) return 0;
  {
    std::lock_guard lock(mutex_);
    // Test and count share one lock: either Close() sees this read and waits for it, or the read
    // sees closed_ and leaves fd_ alone.
    if (closed_) return Fail(closedError("read"));
    ++readsInFlight_;
  }
  // Without turns to count, the wait has no reason to wake before the line speaks.
  const int idleTimeout = turns_ ? static_cast<int>(turns_->IdlePeriod().count()) : -1;
  // From here until leaveRead() the fd stays open: Close() waits for us.
  for (;;) {
    // Worked out anew on each pass, as earlier wakes use up time. With an idle period of 1000 ms
    // and 300 ms to the deadline, the wait is 300; with neither it is -1, which poll takes as
    // endless.
    int timeout = idleTimeout;
    if (deadline) {
      // Rounded up, so that the wake that gives up comes after the deadline.
      const auto left =
          std::chrono::ceil<milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A deadline already past gives 0, so poll still looks once and bytes that are waiting get
      // read.
      const int untilDeadline = static_cast<int>(
          std::clamp(left, milliseconds(0), milliseconds(std::numeric_limits<int>::max())).count());
      timeout = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
    }
    std::array<pollfd, 2> watched{pollfd{.fd = fd_, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = wake_, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      leaveRead();
      return Fail(SystemError("read", path_, errnum));
    }
    if (turns_) turns_->Mark();
    if (ready == 0) {
      // The timeout may have been just an idle wake, so the clock decides.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        leaveRead();
        return Fail(kNothingYet);
      }
      continue;
    }
    // Checked before the descriptor, so a close wins over bytes that arrive at the same moment.
    if (watched[1].revents != 0) {
      leaveRead();
      return Fail(closedError("read"));
    }
    // Readable, hung up or in error: read(2) tells which.
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count > 0) {
      leaveRead();
      return static_cast<std::size_t>(count);
    }
    if (count == 0) {
      leaveRead();
      return Fail(kEndOfFile);
    }
    // The readiness was gone or a signal came in between; neither is a failure, so poll again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int errnum = errno;
    leaveRead();
    return Fail(SystemError("read", path_, errnum));
  }
}

std::optional<Error> InterruptibleFd::Control(std::string_view what,
                                              const std::function<int(int fd)>& operation) {
  std::lock_guard lock(mutex_);
  if (closed_) return closedError(what);
  // Runs with the mutex held, so operation must not call Close() or Control() on this object. A
  // read already in poll does not hold the lock and may run alongside.
  if (operation(fd_) < 0) return SystemError(what, path_, errno);
  return std::nullopt;
}

std::optional<Error> InterruptibleFd::Close() {
  std::unique_lock lock(mutex_);
  if (closed_) return closedError("close");
  closed_ = true;
  const std::uint64_t one = 1;
  // Cannot fail short of a counter overflow; the eventfd stays readable from now on.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  // The wait releases the mutex, which leaveRead() needs to lower the count. No new read can join,
  // since closed_ is already set.
  idle_.wait(lock, [this] { return readsInFlight_ == 0; });
  lock.unlock();
  // Linux releases the descriptor even when close() reports EINTR, so that counts as closed; a
  // retry could hit a reused number.
  if (::close(fd_) < 0 && errno != EINTR) return SystemError("close", path_, errno);
  return std::nullopt;
}

Result<std::shared_ptr<InterruptibleFd>> OpenForReading(std::string path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return InterruptibleFd::Adopt(fd, std::move(path));
}

}  // namespace wattlark::platform
