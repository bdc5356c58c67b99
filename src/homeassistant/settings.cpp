#include "homeassistant/settings.hpp"

#ifndef WATTLARK_SUPPORT_URL
#error "WATTLARK_SUPPORT_URL must be defined by the build"
#endif

namespace wattlark::homeassistant {

const std::string_view kSupportUrl = WATTLARK_SUPPORT_URL;

}  // namespace wattlark::homeassistant
