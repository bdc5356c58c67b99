#include "linky/meter_sensors.hpp"

#include <algorithm>
#include <string_view>

namespace wattlark::linky {
namespace {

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
  if (const auto option = frame.find(std::string(model_->optionLabel)); option != frame.end()) {
    if (const Contract* named = contractNamed(model_->contracts, option->second)) {
      contract = named;
    } else {
      learnt.unknownOption = option->second;
    }
  }
  // Only to fill a gap: the option, once seen, says more than an index.
  if (contract == nullptr) contract = contractIndexed(model_->contracts, frame);

  const bool singlePhase = singlePhase_ || showsAny(frame, model_->singlePhase);
  const bool threePhase = threePhase_ || showsAny(frame, model_->threePhase);
  const bool overcurrentShown =
      overcurrentShown_ || (model_->overcurrentWarning != nullptr &&
                            frame.contains(std::string(model_->overcurrentWarning->Name)));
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
