/*
 * Tracks a meter's silence through one shared flag, so its start and end are each reported once.
 */
#include "application/meter_silence.hpp"

namespace wattlark::application {

std::optional<MeterSilence::Duration> MeterSilence::Heard(TimePoint now) {
  // Taken before last_ moves, or the length would be zero.
  const Duration since = now - last_;
  last_ = now;
  if (!silent_) return std::nullopt;
  silent_ = false;
  return since;
}

std::optional<MeterSilence::Duration> MeterSilence::Check(TimePoint now) {
  if (silent_ || now - last_ < kAfter) return std::nullopt;
  silent_ = true;
  return now - last_;
}

MeterSilence::TimePoint MeterSilence::Deadline() const {
  return silent_ ? TimePoint::max() : last_ + kAfter;
}

}  // namespace wattlark::application
