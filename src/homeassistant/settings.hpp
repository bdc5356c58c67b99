#pragma once

#include <string_view>

namespace wattlark::homeassistant {

// First levels of the availability and state topics.
inline constexpr std::string_view kTopicPrefix = "tavrin/wattlark";

// First level of the discovery topic: Home Assistant's default discovery prefix.
inline constexpr std::string_view kDiscoveryPrefix = "homeassistant";

// The support web address announced as the origin's "url". Set at build time
// with the CMake cache variable WATTLARK_SUPPORT_URL.
extern const std::string_view kSupportUrl;

}  // namespace wattlark::homeassistant
