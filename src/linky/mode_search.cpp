#include "linky/mode_search.hpp"

namespace wattlark::linky {

void ModeSearch::Checked(TimePoint now) {
  searching_ = false;
  since_ = now;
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
