#pragma once

#include <string>
#include <string_view>

namespace wattlark::platform {

// Appends `text` in double quotes with backslash escapes: \" \\ \a \b \f \n \r
// \t \v, \xNN for other control bytes and for bytes that are not UTF-8,
// \uNNNN or \UNNNNNNNN for other unprintable code points. Printable non-ASCII
// text stays as it is. This is the %q form of messages and of log values.
void AppendQuoted(std::string& out, std::string_view text);

std::string Quote(std::string_view text);

// Whether a log value must be quoted: it is empty, or holds a space, a double
// quote, "=", a control character, invalid UTF-8 or another unprintable character.
bool NeedsQuoting(std::string_view text);

}  // namespace wattlark::platform
