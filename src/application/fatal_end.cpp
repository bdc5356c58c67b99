#include "application/fatal_end.hpp"

#include <unistd.h>

#include "platform/default_logger.hpp"

namespace wattlark::application {

void LogFatalError(std::string_view failed, std::string_view cause) noexcept {
  try {
    auto logger = platform::DefaultLogger();
    if (failed.empty()) {
      logger.Error("fatal error", {platform::Attr::Text("error", cause)});
    } else {
      logger.Error("fatal error",
                   {platform::Attr::Text("failed", failed), platform::Attr::Text("error", cause)});
    }
  } catch (...) {
    const std::string_view separator = failed.empty() ? "" : ": ";
    for (const std::string_view part :
         {std::string_view("fatal error: "), failed, separator, cause, std::string_view("\n")}) {
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, part.data(), part.size());
    }
  }
}

void FatalEnd::LogOnce() noexcept {
  if (logged_ || !report_.Reported()) return;
  logged_ = true;
  LogFatalError(report_.What(), report_.Cause());
}

platform::ExitRequest FatalEnd::Request(int otherwise) const noexcept {
  return platform::ExitRequest{.status = report_.Reported() ? 255 : otherwise};
}

}  // namespace wattlark::application
