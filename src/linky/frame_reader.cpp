#include "linky/frame_reader.hpp"

#include <cstring>
#include <span>

#include "linky/errors.hpp"
#include "linky/parser.hpp"

namespace wattlark::linky {

Result<std::string_view> FrameReader::Next() {
  std::size_t searched = begin_;  // bytes before this hold no ETX
  for (;;) {
    const std::string_view fresh(buffer_.data() + searched, end_ - searched);
    if (const std::size_t etx = fresh.find(kEtx); etx != std::string_view::npos) {
      const std::string_view frame(buffer_.data() + begin_, searched - begin_ + etx + 1);
      begin_ += frame.size();
      return frame;
    }
    if (end_ - begin_ == kBufferSize) return Fail(kFrameTooLong);

    // Make room at the end by moving the unfinished frame to the front.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    searched = end_;
    const auto count = source_.Read(std::span(buffer_).subspan(end_));
    if (!count) return Fail(count.error());
    end_ += *count;
  }
}

}  // namespace wattlark::linky
