#pragma once

#include <chrono>
#include <optional>

namespace wattlark::application {

// Whether the meter still speaks. A meter sends a frame every second or two;
// with the line open but no checked frame for kAfter (the meter's side of
// the cable unplugged, its tele-information output off), the values Home
// Assistant shows are no longer live, and the availability must say so. The
// start counts as a frame: a meter silent from the start is silent kAfter
// later. Pure: the time is passed in.
class MeterSilence {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr std::chrono::seconds kAfter{30};

  explicit MeterSilence(TimePoint start) : last_(start) {}

  // A checked frame came at `now`. When it ends a silence: how long the
  // meter was silent, from its last frame until now.
  std::optional<Duration> Heard(TimePoint now);
  // Time has passed without a frame. When the meter has just fallen silent
  // (once for each silence): how long since its last frame.
  std::optional<Duration> Check(TimePoint now);
  // When Check must run next; TimePoint::max() while silent, as only a
  // frame can end that.
  TimePoint Deadline() const;
  bool Silent() const { return silent_; }

 private:
  TimePoint last_;
  bool silent_ = false;
};

}  // namespace wattlark::application
