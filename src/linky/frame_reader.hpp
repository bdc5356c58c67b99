#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/interruptible_fd.hpp"

namespace wattlark::linky {

// Cuts the input into frames in one fixed buffer, without copying. A frame
// starts at the last STX seen, so one byte lost or added on the line costs at
// most the frame it falls in, never the next one:
// - bytes between an ETX and the next STX belong to no frame and are dropped;
// - an STX before the ETX of the frame under way ends that frame there
//   (returned without its ETX: an interrupted frame) and starts the next;
// - bytes that end with an ETX but hold no STX are returned as they are: the
//   tail of a frame whose start was missed, such as the first one read.
class FrameReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Reads at least one byte into the buffer it is given, or fails.
  using ReadBytes = std::function<Result<std::size_t>(std::span<char>)>;

  explicit FrameReader(ReadBytes read) : read_(std::move(read)) {}
  explicit FrameReader(platform::InterruptibleFd& source)
      : read_([&source](std::span<char> buffer) { return source.Read(buffer); }) {}

  // The next frame as a view into the buffer, valid until the next call. Fails
  // with the source's read failure (platform::kEndOfFile at the end of a file)
  // or with kFrameTooLong once kBufferSize bytes have come without an ETX: no
  // frame is that long, so the line is not giving frames at all. The bytes read
  // since the last frame returned are then dropped.
  // A read failure leaves the bytes read so far in place, so a read that
  // gave up at a deadline loses nothing: the next call goes on from there.
  Result<std::string_view> Next();

  // Forgets every byte read and not yet returned, such as those that came at
  // a speed the line no longer runs at, or a run without an ETX.
  void Drop() { begin_ = end_ = sinceEtx_ = 0; }

 private:
  ReadBytes read_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;     // first byte not yet returned or dropped
  std::size_t end_ = 0;       // one past the last byte read
  std::size_t sinceEtx_ = 0;  // bytes read since the last ETX, dropped ones included
};

}  // namespace wattlark::linky
