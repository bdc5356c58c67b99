#pragma once

// What tests ask of a text such as a log or a process's standard error: how
// often something shows, and predicates to wait on (Subprocess::WaitForStderr).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wattlark::testing {

// How many times `what` shows in `text`, overlapping ones included.
inline std::size_t CountOf(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// `what` shows at least `count` times.
inline std::function<bool(const std::string&)> AtLeast(std::string what, std::size_t count) {
  return [what = std::move(what), count](const std::string& text) {
    return CountOf(text, what) >= count;
  };
}

// Every one of `parts` shows.
inline std::function<bool(const std::string&)> AllOf(std::vector<std::string> parts) {
  return [parts = std::move(parts)](const std::string& text) {
    for (const auto& part : parts) {
      if (!text.contains(part)) return false;
    }
    return true;
  };
}

}  // namespace wattlark::testing
