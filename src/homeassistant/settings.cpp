/*
 * Gives the support address constant its single definition, from a macro.
 */
#include "homeassistant/settings.hpp"

#include "homeassistant/support_url.hpp"

namespace wattlark::homeassistant {

const std::string_view kSupportUrl = WATTLARK_SUPPORT_URL;

}  // namespace wattlark::homeassistant
