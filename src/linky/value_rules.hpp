#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "linky/value.hpp"

namespace wattlark::linky {

// The checks a value passes before it is published, beyond the checksum of
// its data set, which one random corruption in 64 passes. Home Assistant
// cannot tell a wrong value from a right one: an energy index that drops by
// mistake is taken for a new meter, and the next right one is booked as the
// whole index consumed at once.
//
// - A value must have its label's form: Length digits (a letter O for a zero
//   is no number), one of its documented options, Length hexadecimal digits,
//   or printable text of at most Length characters.
// - An energy index must not go back, nor rise by more than the meter can
//   count in the time since the index last seen (kMostPower, plus a margin
//   for a capture replayed at full speed). Such a value is held back. When
//   every frame that carries the label for a minute is held back too, the
//   change is real (a meter replaced, an index that restarts): the latest is
//   taken.
//
// Time is passed in; nothing here reads a clock.
class ValueRules {
 public:
  using Clock = std::chrono::steady_clock;

  // A change of index that lasts this long is taken; a label's WARN lines
  // are this far apart at least.
  static constexpr std::chrono::seconds kSettle{60};
  // More than any meter that speaks tele-information draws, in W.
  static constexpr std::uint64_t kMostPower = 100'000;
  // What an index may gain between two frames however close they come, in Wh:
  // a capture replayed at full speed, or a line that lost frames for a while.
  // A wrong value that passes both the checksum and this (a change of its last
  // three digits) costs the Energy dashboard less than a kWh, which it gets
  // back when the index catches up.
  static constexpr std::uint64_t kMargin = 1'000;

  enum class Judgement : std::uint8_t {
    kRight,  // publish it
    kHeld,   // it cannot be right: do not publish it
    kTaken,  // it looked wrong, but every frame has said so for a minute: publish it
  };

  struct Verdict {
    Judgement judgement = Judgement::kRight;
    std::string reason;  // why it was held or taken; empty when right
    bool warn = false;   // held, and this label's first WARN of the minute
  };

  // Judges `text`, the value, as sent, of a checked data set of `value`'s label, at `now`.
  Verdict Judge(const Value& value, std::string_view text, Clock::time_point now);

  // True at most once every kSettle for each key: the limit of a label's WARN lines.
  bool WarnNow(std::string_view key, Clock::time_point now);

 private:
  struct IndexTrack {
    std::uint64_t last = 0;                        // the last index taken
    std::string lastText{};                        // the same, as the meter wrote it
    Clock::time_point seen{};                      // when a frame last confirmed it
    std::optional<Clock::time_point> heldSince{};  // since when every frame's index was held
  };

  Verdict judgeIndex(const Value& value, std::string_view text, std::uint64_t index,
                     Clock::time_point now);
  Verdict held(const Value& value, std::string reason, Clock::time_point now);

  std::map<std::string, IndexTrack, std::less<>> indexes_;
  std::map<std::string, Clock::time_point, std::less<>> warned_;
};

}  // namespace wattlark::linky
