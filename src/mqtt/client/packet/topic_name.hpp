#pragma once

#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// Whether `topic` can be the topic name of a PUBLISH packet: not empty, at
// most 65535 bytes of well-formed UTF-8, without U+0000, control characters or
// Unicode non-characters, and without the wildcards "+" and "#". A broker
// closes the connection on any other name, and would do so again on every
// reconnection while the message waits at the head of the queue, so such a
// name is refused before it is queued.
// The error reads `invalid topic name "a/+": holds the wildcard "+"`.
std::optional<Error> ValidateTopicName(std::string_view topic);

}  // namespace wattlark::mqtt::client
