#pragma once

#include <string>

#include "platform/error.hpp"

namespace wattlark::application {

// A start-up step that cannot go on. The step only reports it: the entry
// point alone ends the process, so that every way out of the start is in one
// place and each step stays testable. It logs Message at ERROR with Cause as
// the "error" attribute, then exits with Status, running no exit action.
struct StartupFailure {
  std::string Message;  // "mqtt client error"
  Error Cause;
  int Status = 255;
};

}  // namespace wattlark::application
