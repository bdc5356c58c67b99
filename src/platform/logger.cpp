/*
 * Names levels and passes log calls to a shared handler, asking it about the level before reading
 * the clock or building a record.
 */
#include "platform/logger.hpp"

namespace wattlark::platform {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Logger Logger::WithGroup(std::string_view name) const {
  Logger group = *this;
  // Groups nest by appending: "a" and then "b" give the prefix "a.b.".
  if (!name.empty()) group.keyPrefix_.append(name).append(".");
  return group;
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  // The record borrows everything but its time and level.
  handler_->Handle(Record{std::chrono::system_clock::now(), level, message, keyPrefix_,
                          std::span<const Attr>(attrs.begin(), attrs.size())});
}

}  // namespace wattlark::platform
