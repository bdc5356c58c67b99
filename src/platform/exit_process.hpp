#pragma once

#include "platform/exit_request.hpp"

namespace wattlark::platform {

// Ends the process at once with the request's status, without running
// destructors of objects that other threads may still be using, nor any exit
// action. Standard streams are flushed. Only the entry point calls it.
[[noreturn]] void ExitProcess(ExitRequest request);

}  // namespace wattlark::platform
