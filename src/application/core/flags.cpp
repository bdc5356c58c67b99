#include "application/core/flags.hpp"

#include "application/core/config.hpp"

namespace wattlark::application::core {
namespace {

platform::ExitRequest exitAfter(std::ostream& out) {
  out.flush();
  return platform::ExitRequest{.status = 0};
}

}  // namespace

void Flags::Set(platform::FlagSet& flags) {
  flags.Bool(showHelp_, "help", false, "Show this help message and exit.");
  flags.Bool(showHelp_, "h", false, "Show this help message and exit. (shorthand)");
  flags.String(configPath_, "config", DefaultConfigurationPath, "File path to configuration.");
  if (!Version.empty()) {
    flags.Bool(showVersion_, "version", false, "Show version details and exit.");
    flags.Bool(showVersion_, "v", false, "Show version details and exit. (shorthand)");
  }
  if (LegalNotices) flags.Bool(showLegal_, "legal", false, "Show legal notices and exit.");
}

Result<std::optional<platform::ExitRequest>> Flags::Handle(platform::FlagSet& flags) {
  // The file may switch on any of the flags below, so it comes first, and its
  // failure is reported before anything is printed.
  if (std::optional<ConfigFailure> failure = ApplyConfigFlag(flags, "config")) {
    return Fail(ToError(*failure));
  }
  std::ostream& out = flags.Output();
  if (showHelp_) {
    flags.Usage();
    if (!Usage.empty()) out << Usage << '\n';
    return exitAfter(out);
  }
  if (showVersion_) {
    out << Version << '\n';
    return exitAfter(out);
  }
  if (showLegal_ && LegalNotices) {
    if (std::optional<Error> error = printLegalNotices(out)) return Fail(*error);
    return exitAfter(out);
  }
  return std::nullopt;
}

// Every file of the tree in byte order of its path, each under a "# PATH"
// header and followed by an empty line. A file that cannot be opened ends the
// listing with its error; a failed copy just moves on to the next file.
std::optional<Error> Flags::printLegalNotices(std::ostream& out) const {
  const platform::FileTree& tree = *LegalNotices;
  return tree.WalkDir(".",
                      [&](std::string_view path, const platform::FileTree::DirEntry& entry,
                          const std::optional<Error>& error) -> std::optional<Error> {
                        if (entry.isDir) return std::nullopt;
                        if (error) return error;
                        out << "# " << path << "\n\n";
                        const Result<std::string_view> bytes = tree.ReadFile(path);
                        if (!bytes) return bytes.error();
                        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
                        if (out) out << '\n';
                        return std::nullopt;
                      });
}

}  // namespace wattlark::application::core
