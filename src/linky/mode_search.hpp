#pragma once

#include <chrono>
#include <optional>

#include "linky/mode.hpp"

namespace wattlark::linky {

// Which speed a serial line to a meter of unknown mode should run at. The
// line starts in historic mode; each trial period without a checked data set
// moves it to the other mode, until one gives frames that check. It then
// stays, until the meter gives no checked data set for kLostAfter (it was
// switched to the other mode while running, or unplugged): the search starts
// again, at the other speed at once, since this one has just failed for long.
// Pure: the time is passed in.
class ModeSearch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Two of the longest historic frames (some 1,300 bytes, 10 bits each) at
  // 1200 baud: a meter in the mode tried has sent a whole frame by then,
  // wherever in a frame the trial began.
  static constexpr std::chrono::seconds kTrialPeriod{8};
  // The silence after which the service also tells Home Assistant that the
  // meter is offline.
  static constexpr std::chrono::seconds kLostAfter{30};

  // What the reader is to do after an event.
  struct Step {
    // Set the line to this mode's speed, dropping what came at the old one.
    std::optional<Mode> trySpeed;
    // The first switch of a search: say once that the mode is being looked for.
    bool searchStarted = false;
  };

  explicit ModeSearch(TimePoint start) : since_(start) {}

  // The mode whose speed the line runs at.
  Mode Line() const { return line_; }
  bool Searching() const { return searching_; }

  // A frame with at least one checked data set, of `mode`, came at `now`.
  // When the line runs at the other mode's speed, the speed to set: a line
  // that garbles nothing at the wrong speed (a pseudo-terminal) allows that,
  // and the line is to run at the speed its meter's mode has.
  std::optional<Mode> Checked(TimePoint now, Mode mode);
  // Time has passed without one (a read woke at Deadline(), or a frame came
  // with nothing checked).
  Step Elapsed(TimePoint now);
  // When Elapsed has something to do next.
  TimePoint Deadline() const { return since_ + (searching_ ? kTrialPeriod : kLostAfter); }

 private:
  Mode line_ = Mode::kHistoric;
  bool searching_ = true;
  bool switched_ = false;  // since the search started
  TimePoint since_;        // of the trial under way, or of the last checked frame
};

}  // namespace wattlark::linky
