#include "linky/meter_sensors.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace wattlark::linky {
namespace {

const Value* named(Values values, std::string_view label) {
  const auto found =
      std::ranges::find_if(values, [&](const Value* value) { return value->Name == label; });
  return found == values.end() ? nullptr : *found;
}

bool showsAny(const platform::StringMap& frame, Values labels) {
  return std::ranges::any_of(
      labels, [&](const Value* value) { return frame.contains(std::string(value->Name)); });
}

const Contract* contractNamed(std::span<const Contract> contracts, std::string_view option) {
  for (const Contract& contract : contracts) {
    if (contract.anywhere
            ? option.find(contract.option) != std::string_view::npos
            : option.size() == contract.optionLength && option.starts_with(contract.option)) {
      return &contract;
    }
  }
  return nullptr;
}

const Contract* contractIndexed(std::span<const Contract> contracts,
                                const platform::StringMap& frame) {
  for (const Contract& contract : contracts) {
    if (showsAny(frame, contract.indexes)) return &contract;
  }
  return nullptr;
}

// An index that has counted: digits only, not all zero. A value with a
// letter in it announces nothing: ValueRules holds it back, and the sensor
// would stay for a value never published.
bool nonZero(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }) &&
         value.find_first_not_of('0') != std::string_view::npos;
}

void append(std::vector<const Value*>& to, Values values) {
  to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

namespace {

bool showsMode(const platform::StringMap& frame, const MeterModel& model) {
  return std::ranges::any_of(
      model.modeLabels, [&](std::string_view label) { return frame.contains(std::string(label)); });
}

}  // namespace

const MeterModel* MeterSensors::otherMode(const platform::StringMap& frame) const {
  // A frame with labels of both modes cannot come from one meter: it changes
  // nothing, rather than have the documents flap.
  if (showsMode(frame, *state_.model)) return nullptr;
  for (const MeterModel* model : models_) {
    if (model != state_.model && showsMode(frame, *model)) return model;
  }
  return nullptr;
}

MeterSensors::Learnt MeterSensors::Learn(const platform::StringMap& frame) {
  Learnt learnt;
  State next = state_;
  // A meter switched to the other mode is learnt anew.
  if (const MeterModel* model = otherMode(frame)) next = State{.model = model};
  const MeterModel& model = *next.model;
  const Value* warning = model.overcurrentWarning;
  // One pass over the frame, every frame: what it tells is in a handful of labels.
  for (const auto& [label, value] : frame) {
    if (label == model.optionLabel) {
      if (const Contract* contract = contractNamed(model.contracts, value)) {
        next.contract = contract;
      } else if (model.otherContract != nullptr) {
        next.contract = model.otherContract;
      } else {
        learnt.unknownOption = value;
      }
    } else if (named(model.singlePhase, label) != nullptr) {
      next.singlePhase = true;
    } else if (named(model.threePhase, label) != nullptr) {
      next.threePhase = true;
    } else if (warning != nullptr && label == warning->Name) {
      next.overcurrentShown = true;
    } else if (const Value* shown = named(model.onceShown, label)) {
      next.shown.insert(shown);
    } else if (const Value* index = named(model.onceNonZero, label); index && nonZero(value)) {
      next.shown.insert(index);
    }
  }
  // Only to fill a gap: the option, once seen, says more than an index.
  if (next.contract == nullptr) next.contract = contractIndexed(model.contracts, frame);

  if (next == state_) return learnt;
  state_ = std::move(next);
  std::vector<const Value*> wanted = this->wanted();
  learnt.changed = wanted != announced_;
  announced_ = std::move(wanted);
  return learnt;
}

std::vector<const Value*> MeterSensors::wanted() const {
  const MeterModel& model = *state_.model;
  const Contract* contract = state_.contract;
  const bool phasesKnown = state_.singlePhase || state_.threePhase || model.singlePhase.empty();
  if (contract == nullptr || !phasesKnown) return {};
  std::vector<const Value*> wanted;
  append(wanted, model.sensors);
  append(wanted, contract->sensors);
  if (state_.threePhase) append(wanted, model.threePhaseSensors);
  for (Values shownOnce : {model.onceNonZero, model.onceShown}) {
    std::ranges::copy_if(shownOnce, std::back_inserter(wanted),
                         [&](const Value* value) { return state_.shown.contains(value); });
  }
  const Value* warning = model.overcurrentWarning;
  if (warning != nullptr &&
      (state_.overcurrentShown || (state_.singlePhase && !contract->sensors.empty()))) {
    wanted.push_back(warning);
  }
  return wanted;
}

}  // namespace wattlark::linky
