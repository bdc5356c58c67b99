#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/loop_turns.hpp"

namespace wattlark::platform {

// Reading reached the end of the input.
inline const Error kEndOfFile{"end of file"};
// The file was closed before or during the read ("read PATH: file already closed").
inline const Error kFileClosed{"file already closed"};
// A read with a deadline found nothing to read by then; the file is as it was.
inline const Error kNothingYet{"nothing read before the deadline"};

// A file descriptor that one thread reads while another may close it.
//
// A blocked read(2) is not woken by close(2) on Linux, and closing an fd that
// another thread is still inside poll/read on is a hazard: the number may be
// reused at once for an unrelated file. So a read polls the fd together with an
// eventfd, and Close() marks the file closed, signals the eventfd, waits until no
// read is in flight and only then closes the fd. A waiting read wakes at once
// and fails with kFileClosed, as does every later read.
class InterruptibleFd {
 public:
  // Takes ownership of `fd` (closed on failure too); `path` names it in error texts.
  static Result<std::shared_ptr<InterruptibleFd>> Adopt(int fd, std::string path);

  InterruptibleFd(const InterruptibleFd&) = delete;
  InterruptibleFd& operator=(const InterruptibleFd&) = delete;
  ~InterruptibleFd();

  // Waits until bytes are there and reads at most buffer.size() of them.
  // Returns how many (at least one), or kEndOfFile, a read failure naming the
  // path, or kFileClosed wrapped as "read PATH: file already closed".
  Result<std::size_t> Read(std::span<char> buffer);
  // The same, but gives up with kNothingYet once `deadline` has passed
  // without a byte: for a reader that has something to do while the input
  // stays silent.
  Result<std::size_t> Read(std::span<char> buffer, std::chrono::steady_clock::time_point deadline);

  // From now on a read's wait wakes at least every turns->IdlePeriod() and
  // marks a turn at each wake, with bytes or without: what it reads and when
  // it returns stay the same. Call it before the first read.
  void CountTurns(std::shared_ptr<LoopTurns> turns) { turns_ = std::move(turns); }

  // Runs `operation` on the open descriptor, such as a change of the line's
  // settings between reads, while no close can begin. A negative result fails
  // with errno as "WHAT PATH: ...", a closed file with kFileClosed.
  std::optional<Error> Control(std::string_view what, const std::function<int(int fd)>& operation);

  // Closes the file, waking a read that waits. Safe from any thread, while a
  // read is pending. A second close fails with kFileClosed.
  std::optional<Error> Close();

  const std::string& Path() const { return path_; }

 private:
  InterruptibleFd(int fd, int wake, std::string path)
      : fd_(fd), wake_(wake), path_(std::move(path)) {}

  Result<std::size_t> read(std::span<char> buffer,
                           std::optional<std::chrono::steady_clock::time_point> deadline);
  Error closedError(std::string_view op) const;
  void leaveRead();

  const int fd_;
  const int wake_;  // eventfd, readable once Close() has begun
  const std::string path_;
  std::shared_ptr<LoopTurns> turns_;  // set before the reads begin, then only read

  std::mutex mutex_;
  std::condition_variable idle_;  // signalled when the last read in flight leaves
  bool closed_ = false;
  int readsInFlight_ = 0;
};

// Opens a file for reading only, as an InterruptibleFd.
Result<std::shared_ptr<InterruptibleFd>> OpenForReading(std::string path);

}  // namespace wattlark::platform
