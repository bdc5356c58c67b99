#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wattlark::platform {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level level);

// The minimum level of a handler; any thread may read or change it at any time.
class LevelVar {
 public:
  explicit LevelVar(Level level = Level::kInfo) : level_(level) {}
  Level Get() const { return level_.load(std::memory_order_relaxed); }
  void Set(Level level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<Level> level_;
};

using StringMap = std::map<std::string, std::string>;

// One key=value attribute of a log record. An Attr only refers to its key and
// value: it is built in the call's argument list and read before the call
// returns, so a record below the active level costs no copy and no allocation.
class Attr {
 public:
  enum class Kind { kText, kBytes, kInt, kError, kMap };

  // Text, quoted only when it needs to be.
  static Attr Text(std::string_view key, std::string_view value) {
    return Attr(key, Kind::kText, value);
  }
  // Raw bytes from outside (labels, values): always quoted, so a reader sees
  // exactly what arrived, spaces and control bytes included.
  static Attr Bytes(std::string_view key, std::string_view value) {
    return Attr(key, Kind::kBytes, value);
  }
  static Attr Int(std::string_view key, std::int64_t value) {
    Attr attr(key, Kind::kInt, {});
    attr.int_ = value;
    return attr;
  }
  // The error's text under the key "error".
  static Attr Err(const wattlark::Error& error) { return Err("error", error); }
  static Attr Err(std::string_view key, const wattlark::Error& error) {
    Attr attr(key, Kind::kError, {});
    attr.error_ = &error;
    return attr;
  }
  // Written as map[k1:v1 k2:v2] in key order, then quoted like text.
  static Attr Map(std::string_view key, const StringMap& map) {
    Attr attr(key, Kind::kMap, {});
    attr.map_ = &map;
    return attr;
  }

  std::string_view Key() const { return key_; }
  Kind GetKind() const { return kind_; }
  std::string_view TextValue() const { return text_; }
  std::int64_t IntValue() const { return int_; }
  const wattlark::Error& ErrorValue() const { return *error_; }
  const StringMap& MapValue() const { return *map_; }

 private:
  Attr(std::string_view key, Kind kind, std::string_view text)
      : key_(key), kind_(kind), text_(text) {}

  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  const wattlark::Error* error_ = nullptr;
  const StringMap* map_ = nullptr;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  std::string_view keyPrefix;  // "linky." for the group logger "linky"
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// A structured logger: a handler and the group prefix of its attribute keys.
// Copies are cheap and share the handler. A default-made Logger discards everything.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // A logger whose attribute keys carry "name." in front.
  Logger WithGroup(std::string_view name) const;

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;

  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, message, attrs);
  }

 private:
  std::shared_ptr<Handler> handler_;
  std::string keyPrefix_;
};

}  // namespace wattlark::platform
