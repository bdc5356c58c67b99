#pragma once

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "linky/frame_reader.hpp"
#include "platform/interruptible_fd.hpp"

namespace wattlark::linky {

// What the frame reader cuts from some bytes: each piece it returned, and the
// error that ended the reading ("end of file" once every byte was read).
struct FramePieces {
  std::vector<std::string> pieces;
  std::string end;
};

// Runs the frame reader over `bytes` written to a pipe and closed, as a
// capture file ends. The pipe holds 64 KiB, more than any test writes.
inline FramePieces PiecesOf(std::string_view bytes) {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) return {{}, "pipe failed"};
  const bool written =
      ::write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(ends[1]);
  auto source = platform::InterruptibleFd::Adopt(ends[0], "/test/pipe");
  if (!written || !source) return {{}, "pipe write failed"};

  FrameReader reader(**source);
  FramePieces result;
  for (;;) {
    const auto piece = reader.Next();
    if (!piece) {
      result.end = piece.error().Text();
      return result;
    }
    result.pieces.emplace_back(*piece);
  }
}

}  // namespace wattlark::linky
