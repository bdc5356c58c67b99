#pragma once

#include "platform/error.hpp"
#include "platform/exit_request.hpp"
#include "platform/logger.hpp"

namespace wattlark::platform {

// The process-wide default logger. It starts as the plain logger on standard
// error; the entry point replaces it once, during start-up, before any other
// thread exists.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Writes the plain logger's fatal line to standard error: date, time and the
// error text, no level. Returns the request to end with status 1.
ExitRequest LogFatal(const Error& error);

}  // namespace wattlark::platform
