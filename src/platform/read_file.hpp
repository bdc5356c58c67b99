#pragma once

#include <string>

#include "platform/error.hpp"

namespace wattlark::platform {

// The whole content of a file; errors name the operation and the path
// ("open /etc/machine-id: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace wattlark::platform
