#pragma once

#include "platform/error.hpp"
#include "platform/logger.hpp"

namespace wattlark::platform {

// The process-wide default logger. It starts as the plain logger on standard
// error; the entry point replaces it once, during start-up, before any other
// thread exists.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// The plain logger's fatal line: date, time and the error text, no level.
// Ends the process with status 1.
[[noreturn]] void Fatal(const Error& error);

// Ends the process at once with `status`, without running destructors of
// objects that other threads may still be using. Standard streams are flushed.
[[noreturn]] void ExitProcess(int status);

}  // namespace wattlark::platform
