#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/logger.hpp"

namespace wattlark::platform {

// Receives one whole line, newline included. Sinks must write it in one piece
// so that lines from several threads never interleave.
using LineSink = std::function<void(std::string_view line)>;

// Writes each line to standard error with a single write(2).
LineSink StderrSink();

// The key=value form once the logger is installed:
// time=2024-05-01T10:00:00.123+02:00 level=INFO msg=configuration tty=/dev/ttyUSB0
class TextHandler final : public Handler {
 public:
  TextHandler(LineSink sink, std::shared_ptr<const LevelVar> level)
      : sink_(std::move(sink)), level_(std::move(level)) {}

  bool Enabled(Level level) const override { return level >= level_->Get(); }
  void Handle(const Record& record) override;

 private:
  LineSink sink_;
  std::shared_ptr<const LevelVar> level_;
};

// The process's plain default logger, in place until the text handler is installed:
// 2024/05/01 10:00:00 ERROR mqtt url error error="..."
// Records below INFO are dropped.
class PlainHandler final : public Handler {
 public:
  explicit PlainHandler(LineSink sink) : sink_(std::move(sink)) {}

  bool Enabled(Level level) const override { return level >= Level::kInfo; }
  void Handle(const Record& record) override;

 private:
  LineSink sink_;
};

// Local time with milliseconds and offset: 2024-05-01T10:00:00.123+02:00 ("Z" for UTC).
void AppendRfc3339Millis(std::string& out, std::chrono::system_clock::time_point time);

// Local time as 2024/05/01 10:00:00.
void AppendPlainTime(std::string& out, std::chrono::system_clock::time_point time);

// " key=value" for each attribute, with the record's key prefix and the quoting rules.
void AppendAttrs(std::string& out, const Record& record);

}  // namespace wattlark::platform
