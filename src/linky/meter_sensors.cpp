#include "linky/meter_sensors.hpp"

#include <algorithm>
#include <string_view>

namespace wattlark::linky {
namespace {

bool named(Values values, std::string_view label) {
  return std::ranges::any_of(values, [&](const Value* value) { return value->Name == label; });
}

bool showsAny(const platform::StringMap& frame, Values labels) {
  return std::ranges::any_of(
      labels, [&](const Value* value) { return frame.contains(std::string(value->Name)); });
}

const Contract* contractNamed(std::span<const Contract> contracts, std::string_view option) {
  for (const Contract& contract : contracts) {
    if (option.size() == contract.optionLength && option.starts_with(contract.option)) {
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

}  // namespace

MeterSensors::Learnt MeterSensors::Learn(const platform::StringMap& frame) {
  Learnt learnt;
  const Contract* contract = contract_;
  bool singlePhase = singlePhase_;
  bool threePhase = threePhase_;
  bool overcurrentShown = overcurrentShown_;
  const Value* warning = model_->overcurrentWarning;
  // One pass over the frame, every frame: what it tells is in a handful of labels.
  for (const auto& [label, value] : frame) {
    if (label == model_->optionLabel) {
      if (const Contract* named = contractNamed(model_->contracts, value)) {
        contract = named;
      } else {
        learnt.unknownOption = value;
      }
    } else if (!singlePhase && named(model_->singlePhase, label)) {
      singlePhase = true;
    } else if (!threePhase && named(model_->threePhase, label)) {
      threePhase = true;
    } else if (!overcurrentShown && warning != nullptr && label == warning->Name) {
      overcurrentShown = true;
    }
  }
  // Only to fill a gap: the option, once seen, says more than an index.
  if (contract == nullptr) contract = contractIndexed(model_->contracts, frame);

  if (contract == contract_ && singlePhase == singlePhase_ && threePhase == threePhase_ &&
      overcurrentShown == overcurrentShown_) {
    return learnt;
  }
  contract_ = contract;
  singlePhase_ = singlePhase;
  threePhase_ = threePhase;
  overcurrentShown_ = overcurrentShown;
  std::vector<const Value*> wanted = this->wanted();
  learnt.changed = wanted != announced_;
  announced_ = std::move(wanted);
  return learnt;
}

std::vector<const Value*> MeterSensors::wanted() const {
  if (contract_ == nullptr || (!singlePhase_ && !threePhase_)) return {};
  std::vector<const Value*> wanted(contract_->sensors.begin(), contract_->sensors.end());
  if (threePhase_) {
    wanted.insert(wanted.end(), model_->threePhaseSensors.begin(), model_->threePhaseSensors.end());
  }
  const Value* warning = model_->overcurrentWarning;
  if (warning != nullptr && (overcurrentShown_ || (singlePhase_ && !contract_->sensors.empty()))) {
    wanted.push_back(warning);
  }
  return wanted;
}

}  // namespace wattlark::linky
