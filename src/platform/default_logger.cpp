#include "platform/default_logger.hpp"

#include <chrono>
#include <mutex>

#include "platform/log_handlers.hpp"

namespace wattlark::platform {
namespace {

std::mutex& DefaultMutex() {
  static std::mutex mutex;
  return mutex;
}

Logger& DefaultSlot() {
  static Logger logger(std::make_shared<PlainHandler>(StderrSink()));
  return logger;
}

}  // namespace

Logger DefaultLogger() {
  std::lock_guard lock(DefaultMutex());
  return DefaultSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard lock(DefaultMutex());
  DefaultSlot() = std::move(logger);
}

ExitRequest LogFatal(const Error& error) {
  std::string line;
  AppendPlainTime(line, std::chrono::system_clock::now());
  line.push_back(' ');
  line.append(error.Text());
  line.push_back('\n');
  StderrSink()(line);
  return ExitRequest{.status = 1};
}

}  // namespace wattlark::platform
