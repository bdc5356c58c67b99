#pragma once

#include <string>

#include "platform/error.hpp"

namespace wattlark::application {

// A start-up step that cannot go on. The step only reports it: the entry
// point alone ends the process, so that every way out of the start is in one
// place and each step stays testable. It logs message at ERROR with cause as
// the "error" attribute, then exits with status, running no exit action.
struct StartupFailure {
  std::string message;  // "mqtt client error"
  Error cause;
  int status = 255;
};

}  // namespace wattlark::application
