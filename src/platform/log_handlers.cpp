/*
 * Renders a log record as one line of text and passes it to a sink in a single call. Both handlers
 * share the attribute code and differ in the head of the line: one writes time, level and message
 * as key=value pairs, the other writes them bare with a shorter time. Values pass a quoting test
 * on their way in, except that bytes are quoted regardless and integers not at all.
 */
#include "platform/log_handlers.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "platform/quote.hpp"

namespace wattlark::platform {
namespace {

// Pads with zeros to at least `width` characters and does not cut: at width 2, 7 gives "07" and
// 123 gives "123". A minus sign counts as a character and would land after the zeros, so a value
// that may be negative needs width 1.
void AppendDigits(std::string& out, long long value, int width) {
  // Room for any 64-bit value, at most 20 characters with its sign, so ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad)
    out.push_back('0');
  out.append(digits, end);
}

// localtime_r fills a local struct, so threads that log at the same time do not share the static
// one of localtime.
std::tm LocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

// 2024-05-01T10:00:00 or 2024/05/01 10:00:00.
void AppendDateTime(std::string& out, const std::tm& local, char dateSeparator, char between) {
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  AppendDigits(out, local.tm_year + 1900L, 4);
  out.push_back(dateSeparator);
  AppendDigits(out, local.tm_mon + 1L, 2);
  out.push_back(dateSeparator);
  AppendDigits(out, local.tm_mday, 2);
  out.push_back(between);
  AppendDigits(out, local.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_sec, 2);
}

void AppendValue(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

void AppendMap(std::string& out, const StringMap& map) {
  // Built separately so that quoting is decided once for the whole text, as in map[a:1 b:2], which
  // has a space between entries.
  std::string rendered = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) rendered.push_back(' ');
    first = false;
    rendered.append(key).append(":").append(value);
  }
  rendered.push_back(']');
  AppendValue(out, rendered);
}

}  // namespace

LineSink StderrSink() {
  return [](std::string_view line) {
    while (!line.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard error
      }
      // write(2) may accept only part of the line; the next pass sends the rest.
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  };
}

void AppendRfc3339Millis(std::string& out, std::chrono::system_clock::time_point time) {
  const std::tm local = LocalTime(time);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  AppendDateTime(out, local, '-', 'T');
  out.push_back('.');
  AppendDigits(out, static_cast<long long>(millis < 0 ? millis + 1000 : millis), 3);
  // tm_gmtoff is in seconds east of UTC: 19800 becomes 330 minutes and prints as +05:30, -12600
  // becomes -210 and prints as -03:30.
  long long offset = local.tm_gmtoff / 60;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already written; left negative, the offset would put a minus into both hours and
  // minutes.
  if (offset < 0) offset = -offset;
  AppendDigits(out, offset / 60, 2);
  out.push_back(':');
  AppendDigits(out, offset % 60, 2);
}

void AppendPlainTime(std::string& out, std::chrono::system_clock::time_point time) {
  AppendDateTime(out, LocalTime(time), '/', ' ');
}

void AppendAttrs(std::string& out, const Record& record) {
  for (const Attr& attr : record.attrs) {
    out.push_back(' ');
    // Prefix and key are joined before the quoting test, so any quotes enclose the full key.
    std::string key(record.keyPrefix);
    key.append(attr.Key());
    AppendValue(out, key);
    out.push_back('=');
    switch (attr.GetKind()) {
      case Attr::Kind::kText:
        AppendValue(out, attr.TextValue());
        break;
      case Attr::Kind::kBytes:
        // Quoted whatever they hold, unlike text.
        AppendQuoted(out, attr.TextValue());
        break;
      case Attr::Kind::kInt:
        AppendDigits(out, static_cast<long long>(attr.IntValue()), 1);
        break;
      case Attr::Kind::kError:
        AppendValue(out, attr.ErrorValue().Text());
        break;
      case Attr::Kind::kMap:
        AppendMap(out, attr.MapValue());
        break;
    }
  }
}

void TextHandler::Handle(const Record& record) {
  std::string line;
  line.reserve(128);
  line.append("time=");
  AppendRfc3339Millis(line, record.time);
  line.append(" level=").append(LevelName(record.level));
  line.append(" msg=");
  AppendValue(line, record.message);
  AppendAttrs(line, record);
  line.push_back('\n');
  // The sink gets the complete line with its line feed, so StderrSink can usually send it with one
  // write(2).
  sink_(line);
}

void PlainHandler::Handle(const Record& record) {
  std::string line;
  line.reserve(96);
  AppendPlainTime(line, record.time);
  line.push_back(' ');
  line.append(LevelName(record.level));
  line.push_back(' ');
  // Goes in as it stands, without the quoting test that TextHandler applies to its message.
  line.append(record.message);
  AppendAttrs(line, record);
  line.push_back('\n');
  sink_(line);
}

}  // namespace wattlark::platform
