#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "linky/contracts.hpp"
#include "linky/value.hpp"
#include "platform/logger.hpp"

namespace wattlark::linky {

// Which sensors beyond the service's own three this meter has, learnt from
// its checked frames: those of its mode, its contract and its three phases,
// the overcurrent warning, and the producer's and the indexes it has shown.
// A second discovery document announces them.
//
// Home Assistant removes an entity that a new version of its document leaves
// out, so the set never depends on which labels the last frame happened to
// carry: it is a function of the mode, the contract and the phases, which
// every frame shows, and of what the meter has shown since the start. It is
// empty until the frames have told the contract and the phases, so neither a
// restart nor a frame that lost one data set can shrink it. It only grows,
// except when the option data set names another contract, or a frame is of
// the other mode: then it is the new contract's, or the new mode's.
class MeterSensors {
 public:
  // The first model is the meter's until a frame shows another's mode.
  explicit MeterSensors(std::span<const MeterModel* const> models = kModels)
      : models_(models), state_{.model = models.front()} {}

  struct Learnt {
    bool changed = false;  // Announced() is not what it was
    // An option data set whose value names no contract (nothing else changes).
    std::optional<std::string> unknownOption;
  };

  Learnt Learn(const platform::StringMap& frame);

  // Ordered as the model lists them: the mode's, the contract's, the three
  // phases', what the meter has shown, the warning.
  const std::vector<const Value*>& Announced() const { return announced_; }
  // The contract the frames named, if any.
  const Contract* CurrentContract() const { return state_.contract; }

 private:
  // What the frames have told so far.
  struct State {
    const MeterModel* model = nullptr;
    const Contract* contract = nullptr;
    bool singlePhase = false;
    bool threePhase = false;
    bool overcurrentShown = false;
    std::set<const Value*> shown{};  // of the model's onceShown and onceNonZero

    bool operator==(const State&) const = default;
  };

  // The model of another mode that `frame` shows, or nullptr.
  const MeterModel* otherMode(const platform::StringMap& frame) const;
  std::vector<const Value*> wanted() const;

  std::span<const MeterModel* const> models_;
  State state_;
  std::vector<const Value*> announced_;
};

}  // namespace wattlark::linky
