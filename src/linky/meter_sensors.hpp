#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linky/contracts.hpp"
#include "linky/value.hpp"
#include "platform/logger.hpp"

namespace wattlark::linky {

// Which sensors beyond the service's own three this meter has, learnt from
// its checked frames: those of its contract, of its three phases, and the
// overcurrent warning. A second discovery document announces them.
//
// Home Assistant removes an entity that a new version of its document leaves
// out, so the set is the same whatever frames taught it: it is a function of
// the contract and the phases, both of which every frame shows, never of
// which index or warning the last frame happened to carry. It is empty until
// the frames have told both, so neither a restart nor a frame that lost one
// data set can shrink it. It only grows, except when the option data set
// names another contract: then it is the new contract's.
class MeterSensors {
 public:
  explicit MeterSensors(const MeterModel& model = historic::kModel) : model_(&model) {}

  struct Learnt {
    bool changed = false;  // Announced() is not what it was
    // An option data set whose value names no contract (nothing else changes).
    std::optional<std::string> unknownOption;
  };

  Learnt Learn(const platform::StringMap& frame);

  // Ordered as the model lists them: the contract's, the three phases', the warning.
  const std::vector<const Value*>& Announced() const { return announced_; }
  // The contract the frames named, if any.
  const Contract* CurrentContract() const { return contract_; }

 private:
  std::vector<const Value*> wanted() const;

  const MeterModel* model_;
  const Contract* contract_ = nullptr;
  bool singlePhase_ = false;
  bool threePhase_ = false;
  bool overcurrentShown_ = false;
  std::vector<const Value*> announced_;
};

}  // namespace wattlark::linky
