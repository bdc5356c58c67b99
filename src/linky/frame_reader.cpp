#include "linky/frame_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "linky/errors.hpp"
#include "linky/parser.hpp"

namespace wattlark::linky {
namespace {

constexpr std::array kFrameBoundBytes{kStx, kEtx};
constexpr std::string_view kFrameBounds(kFrameBoundBytes.data(), kFrameBoundBytes.size());

}  // namespace

Result<std::string_view> FrameReader::Next() {
  std::size_t searched = begin_;  // bytes before this hold no STX or ETX that matters
  for (;;) {
    const bool inFrame = begin_ < end_ && buffer_[begin_] == kStx;
    searched = std::max(searched, begin_ + (inFrame ? 1 : 0));
    const std::string_view fresh(buffer_.data() + searched, end_ - searched);
    if (const std::size_t found = fresh.find_first_of(kFrameBounds);
        found != std::string_view::npos) {
      const std::size_t at = searched + found;
      if (buffer_[at] == kEtx) {
        const std::string_view frame(buffer_.data() + begin_, at + 1 - begin_);
        begin_ = at + 1;
        sinceEtx_ = end_ - begin_;
        return frame;
      }
      // An STX: it starts the next frame, whatever came before it.
      const std::string_view before(buffer_.data() + begin_, at - begin_);
      begin_ = at;
      if (inFrame) return before;
      continue;
    }
    if (sinceEtx_ >= kBufferSize) return Fail(kFrameTooLong);

    // Make room at the end by moving the unfinished frame to the front.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    searched = end_;
    // Never past kBufferSize bytes without an ETX, so that limit is exact.
    const std::size_t room = std::min(kBufferSize - end_, kBufferSize - sinceEtx_);
    const auto count = read_(std::span(buffer_).subspan(end_, room));
    if (!count) return Fail(count.error());
    end_ += *count;
    sinceEtx_ += *count;
  }
}

}  // namespace wattlark::linky
