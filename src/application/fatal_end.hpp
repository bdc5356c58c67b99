#pragma once

#include <string_view>

#include "platform/exit_request.hpp"
#include "platform/fatal_report.hpp"

namespace wattlark::application {

// Writes ERROR "fatal error" through the default logger, with "failed" (what
// failed, when known: "mqtt connection cycle") and "error". Logging needs
// memory, which a process at its limits may not have: then a fixed line
// "fatal error: mqtt connection cycle: out of memory" goes straight to
// standard error, and either way the caller can go on to end the process.
void LogFatalError(std::string_view failed, std::string_view cause) noexcept;

// The entry point's side of its FatalReport: a thread that failed ends the
// process with status 255, after the orderly stop, so that systemd starts a
// whole service again rather than leave one that reads the meter and
// publishes nothing. Its line is written once, as soon as the entry point
// sees the report: on waking from the run loop, or after the stop when a
// thread failed during it.
class FatalEnd {
 public:
  explicit FatalEnd(const platform::FatalReport& report) : report_(report) {}

  void LogOnce() noexcept;
  // Status 255 after a report, `otherwise` before.
  platform::ExitRequest Request(int otherwise) const noexcept;

 private:
  const platform::FatalReport& report_;
  bool logged_ = false;
};

}  // namespace wattlark::application
