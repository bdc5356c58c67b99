#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/flag_set.hpp"

namespace wattlark::application::core {

// The configuration reader's own error. Its text is Message alone: the line
// number is carried for callers that want it, never shown.
struct ConfigError {
  std::string Message;
  // 1-based number of the file line at fault; 0 when no line is.
  std::int64_t Line = 0;

  const std::string& Text() const { return Message; }
  Error ToError() const { return Error(Message); }
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// How reading a configuration fails: with a ConfigError of its own, or with
// an error of the file system or the flag set, passed up unchanged.
using ConfigFailure = std::variant<ConfigError, Error>;

const std::string& FailureText(const ConfigFailure& failure);
// The failure as one Error; an Error passed up keeps its identity.
Error ToError(const ConfigFailure& failure);

// A readable byte stream: Read fills the front of `buffer` and says how many
// bytes it wrote, 0 only at the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// Reads the file named by the flag `name` (when its value is not empty) into
// the flag set. Fails with "missing flag: NAME" when no such flag is defined.
std::optional<ConfigFailure> ApplyConfigFlag(platform::FlagSet& flags, std::string_view name);

// Reads the file at `path` into the flag set. A file missing at exactly the
// default path is no failure; any other open or read failure comes back
// unchanged ("open PATH: permission denied", "read PATH: is a directory"), and
// a line too long names the file: "read PATH: line 3 is longer than 65535 bytes".
std::optional<ConfigFailure> ApplyConfigFile(platform::FlagSet& flags, std::string_view path,
                                             std::string_view defaultPath);

// Applies lines of "name = value" to the flag set, in order:
//   - blank lines and lines starting with "#" are skipped; white space is the
//     Unicode White_Space set, trimmed from both ends of lines, names and values;
//   - the first "=" splits name and value; a value in double quotes loses them;
//   - once the flag set has been parsed, a flag whose value already differs
//     from its default keeps it: the command line, or an earlier line, wins.
// A line without "=" fails with "missing equals: LINE", and a line of 65,536
// bytes or more (before its line feed) with "line N is longer than 65535
// bytes"; a read failure or a flag set error comes back unchanged. Lines
// already applied stay applied; a line that a read failure cuts short is not.
std::optional<ConfigFailure> ApplyConfig(platform::FlagSet& flags, ByteStream& stream);
std::optional<ConfigFailure> ApplyConfig(platform::FlagSet& flags, std::string_view bytes);

}  // namespace wattlark::application::core
