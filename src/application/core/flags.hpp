#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/error.hpp"
#include "platform/exit_request.hpp"
#include "platform/file_tree.hpp"
#include "platform/flag_set.hpp"

namespace wattlark::application::core {

// The standard flags of a program built on the core: "help"/"h" and "config"
// always, "version"/"v" when it has a Version, "legal" when it has
// LegalNotices. The program fills the public fields, calls Set before parsing
// its command line and Handle right after.
//
// The flag set keeps references to the private fields from Set on, so the
// record must outlive it and is neither copied nor moved.
class Flags {
 public:
  // The program's version, printed by "version".
  std::string Version;
  // The legal-notice tree, printed by "legal".
  std::optional<platform::FileTree> LegalNotices;
  // Extra text written after the flag listing on "help"; empty for none.
  std::string Usage;
  // Default of "config": a file missing at this path is no error. Empty means
  // no configuration file unless one is named.
  std::string DefaultConfigurationPath;

  Flags() = default;
  Flags(const Flags&) = delete;
  Flags& operator=(const Flags&) = delete;

  // Defines the standard flags on `flags`; once per flag set.
  void Set(platform::FlagSet& flags);

  // Applies the configuration file, then acts on help, version or legal
  // notices, in that order of priority: writes to the flag set's output,
  // flushes it and asks to end with status 0. Nothing when none was asked
  // for; the error of the configuration file (before anything is written) or
  // of printing the legal notices.
  Result<std::optional<platform::ExitRequest>> Handle(platform::FlagSet& flags);

 private:
  std::optional<Error> printLegalNotices(std::ostream& out) const;

  bool showVersion_ = false;
  bool showLegal_ = false;
  bool showHelp_ = false;
  std::string configPath_;
};

}  // namespace wattlark::application::core
