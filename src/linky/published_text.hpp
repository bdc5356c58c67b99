#pragma once

#include <string>
#include <string_view>

#include "linky/value.hpp"

namespace wattlark::linky {

// The text published for `sent`, a value of `value`'s label as the meter sent
// it, once ValueRules found it has its form: the value itself for most
// labels; a name without its padding; a Tempo colour, one of `value`'s
// Options, out of a status register. The only place where what the meter
// wrote and what the broker keeps differ. Empty when nothing is left to
// publish (a name of spaces only).
std::string PublishedText(const Value& value, std::string_view sent);

}  // namespace wattlark::linky
