#pragma once

namespace wattlark::platform {

// A step's answer that the program should end now, with `status`, its output
// (usage, version, an error line) already written. Steps only ask: the entry
// point alone ends the process, so every way out is in one place and every
// step can be tested in the test's own process.
struct ExitRequest {
  int status = 0;
};

}  // namespace wattlark::platform
