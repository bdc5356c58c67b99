#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace wattlark::platform {

// Where the system keeps its machine identifier, in the order they are tried.
inline const std::vector<std::string> kMachineIdPaths{"/var/lib/dbus/machine-id",
                                                      "/etc/machine-id"};

// An application-specific identifier derived from the machine identifier, so
// that the raw machine id never leaves the machine: the HMAC-SHA256 of
// `appId` keyed with the stripped machine identifier, as 64 lower-case hex
// digits. The first file that can be read is used; when none can, the error of
// the last one is returned. An empty file is no error (the key is then empty).
Result<std::string> ProtectedMachineId(std::string_view appId,
                                       const std::vector<std::string>& paths = kMachineIdPaths);

}  // namespace wattlark::platform
