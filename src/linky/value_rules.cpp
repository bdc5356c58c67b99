#include "linky/value_rules.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace wattlark::linky {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isPrintable(char c) {
  return c >= ' ' && c <= '~';
}

// Why `text` does not have the form of `value`'s label, or nothing.
std::optional<std::string> formFault(const Value& value, std::string_view text) {
  if (value.Form == Form::kOption) {
    if (std::ranges::find(value.Options, text) != value.Options.end()) return std::nullopt;
    return "not one of its documented values";
  }
  if (value.Form == Form::kText) {
    if (!std::ranges::all_of(text, isPrintable)) return "not printable text";
    if (std::cmp_greater(text.size(), value.Length)) {
      return std::to_string(text.size()) + " characters, more than " + std::to_string(value.Length);
    }
    return std::nullopt;
  }
  const bool hex = value.Form == Form::kHex;
  if (!std::ranges::all_of(text, hex ? isHexDigit : isDigit)) {
    return hex ? "not hexadecimal digits only" : "not digits only";
  }
  if (std::cmp_not_equal(text.size(), value.Length)) {
    return std::to_string(text.size()) + " digits, not " + std::to_string(value.Length);
  }
  return std::nullopt;
}

// The most an index can gain in `elapsed`: what kMostPower draws then, and the margin.
std::uint64_t mostGain(ValueRules::Clock::duration elapsed) {
  const auto milliseconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return ValueRules::kMargin +
         static_cast<std::uint64_t>(milliseconds) * ValueRules::kMostPower / 3'600'000;
}

}  // namespace

ValueRules::Verdict ValueRules::Judge(const Value& value, std::string_view text,
                                      Clock::time_point now) {
  if (auto fault = formFault(value, text)) return held(value, std::move(*fault), now);
  if (value.Form != Form::kDigits || !IsIndex(value)) return {};
  std::uint64_t index = 0;
  // Digits only, and at most the few a label has: the parse cannot fail, but
  // an absurd Length would overflow.
  if (std::from_chars(text.data(), text.data() + text.size(), index).ec != std::errc{}) {
    return held(value, "too large a number", now);
  }
  return judgeIndex(value, text, index, now);
}

ValueRules::Verdict ValueRules::judgeIndex(const Value& value, std::string_view text,
                                           std::uint64_t index, Clock::time_point now) {
  // By ID, the sensor's: the index that both modes' labels publish (BASE,
  // EAST) must not go back when a meter changes mode either.
  auto track = indexes_.find(value.ID);
  if (track == indexes_.end()) {
    // Nothing to compare with: the first index of a run is taken as it comes.
    indexes_.emplace(std::string(value.ID),
                     IndexTrack{.last = index, .lastText = std::string(text), .seen = now});
    return {};
  }
  IndexTrack& last = track->second;
  std::string fault;
  if (index < last.last) {
    fault = "lower than the index last published, " + last.lastText;
  } else if (index - last.last > mostGain(now - last.seen)) {
    fault = "more than the meter can count since the index last published, " + last.lastText;
  }
  if (fault.empty()) {
    if (index != last.last) {
      last.last = index;
      last.lastText.assign(text);
    }
    last.seen = now;
    last.heldSince.reset();
    return {};
  }
  if (!last.heldSince) last.heldSince = now;
  if (now - *last.heldSince < kSettle) return held(value, std::move(fault), now);
  Verdict taken{.judgement = Judgement::kTaken, .reason = fault + ", in every frame for a minute"};
  last = IndexTrack{.last = index, .lastText = std::string(text), .seen = now};
  return taken;
}

ValueRules::Verdict ValueRules::held(const Value& value, std::string reason,
                                     Clock::time_point now) {
  return Verdict{
      .judgement = Judgement::kHeld, .reason = std::move(reason), .warn = WarnNow(value.Name, now)};
}

bool ValueRules::WarnNow(std::string_view key, Clock::time_point now) {
  const auto warned = warned_.find(key);
  if (warned == warned_.end()) {
    warned_.emplace(std::string(key), now);
    return true;
  }
  if (now - warned->second < kSettle) return false;
  warned->second = now;
  return true;
}

}  // namespace wattlark::linky
