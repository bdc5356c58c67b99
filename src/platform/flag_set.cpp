/*
 * Binds named flags to the caller's variables and parses a command line into them. A definition
 * stores the initial value in the variable and then registers the flag, which reads that value
 * back as its default text. Parse calls parseOne repeatedly; each successful round removes one
 * flag from the front of the arguments and writes through its pointer, until a plain argument, an
 * error or a help request stops it. The set keeps only addresses, so a bound variable must stay
 * alive while its flag is read or set.
 */
#include "platform/flag_set.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "platform/quote.hpp"

namespace wattlark::platform {
namespace {

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string_view boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// default_ is initialized by calling Value(), which reads target_; target_ must therefore stay
// declared before default_.
Flag::Flag(std::string name, std::string help, Target target)
    : name_(std::move(name)), help_(std::move(help)), target_(target), default_(Value()) {}

FlagKind Flag::Kind() const {
  return std::holds_alternative<bool*>(target_) ? FlagKind::kBool : FlagKind::kString;
}

std::string Flag::Value() const {
  if (const auto* target = std::get_if<bool*>(&target_)) return std::string(boolText(**target));
  return *std::get<std::string*>(target_);
}

std::optional<Error> Flag::Set(std::string_view text) {
  if (auto* target = std::get_if<bool*>(&target_)) {
    const std::optional<bool> value = parseBool(text);
    // An unknown word leaves the variable as it was.
    if (!value) return kParseError;
    **target = *value;
    return std::nullopt;
  }
  std::get<std::string*>(target_)->assign(text);
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(&std::cerr) {}

void FlagSet::Bool(bool& target, std::string name, bool value, std::string help) {
  // Assigned before define(), because the Flag constructor takes its default from the variable.
  target = value;
  define(std::move(name), std::move(help), &target);
}

void FlagSet::String(std::string& target, std::string name, std::string value, std::string help) {
  target = std::move(value);
  define(std::move(name), std::move(help), &target);
}

void FlagSet::define(std::string name, std::string help, Flag::Target target) {
  // Definitions are fixed in the program's code, so a bad one is a bug to stop
  // at once, not an error for the user.
  std::string_view problem;
  if (name.empty() || name.front() == '-') {
    problem = "begins with -";
  } else if (name.find('=') != std::string::npos) {
    problem = "contains =";
  } else if (flags_.contains(name)) {
    problem = "redefined";
  }
  if (!problem.empty()) {
    Output() << name_ << " flag " << Quote(name) << ' ' << problem << std::endl;
    std::abort();
  }
  // The map key needs its own copy, as the name itself is moved into the Flag.
  std::string key = name;
  flags_.emplace(std::move(key), Flag(std::move(name), std::move(help), target));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto found = flags_.find(name);
  return found == flags_.end() ? nullptr : &found->second;
}

std::optional<Error> FlagSet::Set(std::string_view name, std::string_view value) {
  const auto found = flags_.find(name);
  if (found == flags_.end()) return Error("no such flag -" + std::string(name));
  return found->second.Set(value);
}

std::optional<ExitRequest> FlagSet::Parse(std::vector<std::string> arguments) {
  parsed_ = true;
  // parseOne erases from the front of this vector, so what is left at the end is what Args()
  // returns.
  args_ = std::move(arguments);
  for (;;) {
    bool seen = false;
    std::optional<ExitRequest> request = parseOne(seen);
    // A flag was consumed, so look for another. Otherwise an empty request means that parsing
    // simply ended, and a filled one carries an error or help.
    if (seen) continue;
    if (request) Output().flush();
    return request;
  }
}

std::optional<ExitRequest> FlagSet::parseOne(bool& seen) {
  seen = false;
  if (args_.empty()) return std::nullopt;
  // A copy, because name and value below are views into it and must survive the erasing of the
  // first argument.
  const std::string argument = args_.front();
  // A lone "-" is too short to be a flag and stays in args_ as an ordinary argument.
  if (argument.size() < 2 || argument[0] != '-') return std::nullopt;
  std::size_t dashes = 1;
  if (argument[1] == '-') {
    dashes = 2;
    if (argument.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return std::nullopt;
    }
  }
  std::string_view name = std::string_view(argument).substr(dashes);
  // Catches "---x", "-=x" and "--=x". The argument is erased only after this check, so a malformed
  // one stays in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + argument);
  }

  args_.erase(args_.begin());
  std::optional<std::string_view> value;
  // The name cannot be empty, so an "=" counts only after its first byte.
  if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
    // Only the first "=" splits: "-name=a=b" gives the value "a=b". "-name=" gives an empty value,
    // which is not the same as none.
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return ExitRequest{.status = 0};
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  Flag& flag = found->second;

  if (flag.Kind() == FlagKind::kBool) {
    if (!value) {
      // In "-v false" the flag becomes true, and "false" is left as the first ordinary argument.
      flag.Set("true");
    } else if (std::optional<Error> error = flag.Set(*value)) {
      return fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": " +
                  error->Text());
    }
  } else {
    // Declared out here because value may view it until Set() has copied the text or the error
    // message is built.
    std::string next;
    if (!value && !args_.empty()) {
      next = std::move(args_.front());
      args_.erase(args_.begin());
      value = next;
    }
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    if (std::optional<Error> error = flag.Set(*value)) {
      return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " +
                  error->Text());
    }
  }
  // Only success gets here; the returns above leave seen false, which ends the loop in Parse.
  seen = true;
  return std::nullopt;
}

ExitRequest FlagSet::fail(std::string_view message) {
  Output() << message << '\n';
  Usage();
  return ExitRequest{.status = 2};
}

void FlagSet::Usage() const {
  Output() << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::string listing;
  for (const auto& [name, flag] : flags_) {
    // Marks where this entry begins, to measure its own length: "  -v" is 4 bytes and keeps its
    // help on the line, while "  -ab" or "  -v string" is longer and moves it below.
    const std::size_t start = listing.size();
    listing.append("  -").append(name);
    if (flag.Kind() == FlagKind::kString) listing.append(" string");
    // A one-letter boolean is short enough to keep its help on the same line.
    if (listing.size() - start <= 4) {
      listing.push_back('\t');
    } else {
      listing.append("\n    \t");
    }
    for (const char c : flag.Help()) {
      listing.push_back(c);
      // Later lines of a help text get the same indent as a first line that stands below its flag.
      if (c == '\n') listing.append("    \t");
    }
    // Judged by the text captured at definition, so a flag that parsing has changed still lists
    // its original default.
    const bool zero =
        flag.Kind() == FlagKind::kString ? flag.Default().empty() : flag.Default() == "false";
    if (!zero) {
      listing.append(" (default ");
      if (flag.Kind() == FlagKind::kString) {
        AppendQuoted(listing, flag.Default());
      } else {
        listing.append(flag.Default());
      }
      listing.push_back(')');
    }
    listing.push_back('\n');
  }
  Output() << listing;
}

// Built on the first call, so it is ready even for code that runs during static initialization.
FlagSet& CommandLine() {
  // glibc keeps argv[0] here from the start of the process.
  static FlagSet commandLine(program_invocation_name);
  return commandLine;
}

}  // namespace wattlark::platform
