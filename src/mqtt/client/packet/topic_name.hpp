#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace wattlark::mqtt::client {

// Whether `topic` can be the topic name of a PUBLISH packet: not empty, at
// most 65535 bytes of well-formed UTF-8, without U+0000, control characters or
// Unicode non-characters, without the wildcards "+" and "#", and with at most
// kMaxTopicSeparators "/". A broker closes the connection on any other name,
// and would do so again on every reconnection while the message waits at the
// head of the queue, so such a name is refused before it is queued.
// The error reads `invalid topic name "a/+": holds the wildcard "+"`.
std::optional<Error> ValidateTopicName(std::string_view topic);

// mosquitto (TOPIC_HIERARCHY_LIMIT) drops the connection of a client that
// publishes to a topic with more "/" than this, that is more than 201 levels.
inline constexpr std::size_t kMaxTopicSeparators = 200;

}  // namespace wattlark::mqtt::client
