#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/exit_request.hpp"

namespace wattlark::platform {

// What a boolean flag answers to a value that is not one of its words.
inline const Error kParseError{"parse error"};

enum class FlagKind { kBool, kString };

// One defined flag. Its value lives in the variable it was bound to; the flag
// only reads and writes it.
class Flag {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  FlagKind Kind() const;
  // The current value as text: the string itself, or "true" / "false".
  std::string Value() const;
  // The value text at the moment the flag was defined, fixed from then on.
  const std::string& Default() const { return default_; }

 private:
  friend class FlagSet;
  using Target = std::variant<bool*, std::string*>;

  Flag(std::string name, std::string help, Target target);
  std::optional<Error> Set(std::string_view text);

  std::string name_;
  std::string help_;
  Target target_;
  std::string default_;
};

// A set of named boolean and string flags and the command-line parser over it.
//
// Syntax: -name, --name, -name=value, --name=value; a boolean flag alone is
// true and never takes the next argument; a string flag takes the text after
// "=", or else the next argument whatever it looks like. Parsing stops before
// the first argument that is not a flag (or is "-" alone) and after "--".
//
// A parse error writes its message and a line feed to Output(), then the
// usage, and Parse asks the program to end with status 2. "-help" or "-h" on
// a set that does not define them writes the usage alone and asks for status 0.
class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag bound to `target`, which takes `value` at once. A name may be
  // defined once per set, must not be empty, begin with "-" or hold "=": a
  // breach is a programming error and aborts the process with a message.
  void Bool(bool& target, std::string name, bool value, std::string help);
  void String(std::string& target, std::string name, std::string value, std::string help);

  // The flag of that name, or nullptr. Pointers stay valid as long as the set.
  const Flag* Lookup(std::string_view name) const;

  // Sets a flag from text as the command line would. Fails with
  // "no such flag -NAME" or with the flag's own error (kParseError).
  std::optional<Error> Set(std::string_view name, std::string_view value);

  // Parses the arguments that follow the program name. Sets the parsed mark
  // first, whatever the outcome. Nothing when the program goes on; otherwise
  // the request to end it, Output() flushed.
  std::optional<ExitRequest> Parse(std::vector<std::string> arguments);
  bool Parsed() const { return parsed_; }
  // The arguments left when parsing stopped.
  std::span<const std::string> Args() const { return args_; }

  std::ostream& Output() const { return *output_; }
  void SetOutput(std::ostream& output) { output_ = &output; }

  // Writes the heading "Usage of NAME:" and PrintDefaults().
  void Usage() const;

  // One entry per flag in byte order of the names, laid out for a terminal
  // with the help text indented on its own line (one-letter booleans keep it
  // on the same line), and the default when it is not the zero value.
  void PrintDefaults() const;

 private:
  void define(std::string name, std::string help, Flag::Target target);
  // Writes the message and the usage, and asks for status 2.
  ExitRequest fail(std::string_view message);
  // Reads one flag from the front of args_; `seen` tells whether there was one.
  std::optional<ExitRequest> parseOne(bool& seen);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* output_;
};

// The process-wide flag set: named after the program as invoked (argv[0]),
// writing to standard error.
FlagSet& CommandLine();

}  // namespace wattlark::platform
