#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace wattlark::platform {

// Builds a message or topic from pieces in one allocation, where chains of
// operator+ would copy the growing string at every step.
inline std::string Concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts)
    size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts)
    text.append(part);
  return text;
}

}  // namespace wattlark::platform
