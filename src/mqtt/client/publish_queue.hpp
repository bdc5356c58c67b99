#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "mqtt/client/packet/encoded_publish.hpp"

namespace wattlark::mqtt::client {

// The messages waiting for a connection, oldest first, each encoded once.
// Any thread may append; the connection manager takes from the head and puts
// back there what a connection could not deliver. It has no size limit: a
// long outage makes it grow by one packet (plus a few dozen bytes) per message.
class PublishQueue {
 public:
  void Push(EncodedPublish message);
  // Puts messages back at the head, keeping their order: they go out first.
  void PushFront(std::vector<EncodedPublish> messages);
  void PushFront(EncodedPublish message);
  // Takes the oldest message; nothing when the queue is empty.
  std::optional<EncodedPublish> Pop();

  bool Empty() const;
  std::size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<EncodedPublish> messages_;
};

}  // namespace wattlark::mqtt::client
