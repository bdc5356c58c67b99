/*
 * Runs a child process to its end and turns a failed start, a passed bound, a fatal signal or a
 * non-zero status into an error; an empty result means status 0.
 */
#include "support/run_command.hpp"

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::testing {

std::optional<Error> RunCommand(const std::vector<std::string>& argv,
                                const std::filesystem::path& output,
                                std::chrono::milliseconds bound) {
  auto child = Subprocess::StartWithOutputTo(argv, output);
  if (!child) return child.error();
  auto status = (*child)->Wait(bound);
  if (!status) {
    (*child)->Kill();
    return Error(argv[0] + ": still running after " + std::to_string(bound.count()) + " ms");
  }
  // `code` is a signal number here and an exit status below, so this check has to come first.
  if (!status->exited) {
    return Error(argv[0] + " was killed by signal " + std::to_string(status->code) + ": " +
                 ReadFileText(output));
  }
  if (status->code != 0) {
    return Error(argv[0] + " exited with status " + std::to_string(status->code) + ": " +
                 ReadFileText(output));
  }
  return std::nullopt;
}

}  // namespace wattlark::testing
