#include "linky/mode_search.hpp"

namespace wattlark::linky {

std::optional<Mode> ModeSearch::Checked(TimePoint now, Mode mode) {
  searching_ = false;
  since_ = now;
  if (mode == line_) return std::nullopt;
  line_ = mode;
  return mode;
}

ModeSearch::Step ModeSearch::Elapsed(TimePoint now) {
  if (now < Deadline()) return {};
  if (!searching_) {
    searching_ = true;
    switched_ = false;
  }
  // Timed from now, not from the deadline: a reader that woke late still gives
  // the new speed a whole trial.
  since_ = now;
  line_ = OtherThan(line_);
  const bool first = !switched_;
  switched_ = true;
  return {.trySpeed = line_, .searchStarted = first};
}

}  // namespace wattlark::linky
