#pragma once

#include <optional>
#include <stop_token>

#include "platform/error.hpp"

namespace wattlark::platform {

// The cancellation context: main owns the std::stop_source, everyone else
// holds a std::stop_token. Once cancelled, ContextError() yields this one value.
inline const Error kContextCanceled{"context canceled"};

inline std::optional<Error> ContextError(const std::stop_token& context) {
  if (context.stop_requested()) return kContextCanceled;
  return std::nullopt;
}

}  // namespace wattlark::platform
