#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace wattlark::testing {

// Runs a command to its end within `bound`, its output appended to `output`;
// fails naming the command and quoting that output when it cannot start,
// exits with a non-zero status or takes too long.
std::optional<Error> RunCommand(const std::vector<std::string>& argv,
                                const std::filesystem::path& output,
                                std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace wattlark::testing
