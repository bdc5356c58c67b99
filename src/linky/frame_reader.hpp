#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/error.hpp"
#include "platform/interruptible_fd.hpp"

namespace wattlark::linky {

// Cuts the input into frames in one fixed buffer: each call returns the bytes
// from just after the previous ETX through the next ETX, without copying.
class FrameReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit FrameReader(platform::InterruptibleFd& source) : source_(source) {}

  // The next frame as a view into the buffer, valid until the next call. Fails
  // with the source's read failure (platform::kEndOfFile at the end of a file)
  // or with kFrameTooLong once kBufferSize bytes hold no ETX; the bytes read
  // since the last ETX are then dropped.
  Result<std::string_view> Next();

 private:
  platform::InterruptibleFd& source_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;  // first byte not yet returned
  std::size_t end_ = 0;    // one past the last byte read
};

}  // namespace wattlark::linky
