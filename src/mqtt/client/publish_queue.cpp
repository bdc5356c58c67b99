#include "mqtt/client/publish_queue.hpp"

#include <iterator>
#include <utility>

namespace wattlark::mqtt::client {

void PublishQueue::Push(EncodedPublish message) {
  const std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

void PublishQueue::PushFront(std::vector<EncodedPublish> messages) {
  const std::lock_guard lock(mutex_);
  messages_.insert(messages_.begin(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
}

void PublishQueue::PushFront(EncodedPublish message) {
  const std::lock_guard lock(mutex_);
  messages_.push_front(std::move(message));
}

std::optional<EncodedPublish> PublishQueue::Pop() {
  const std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  std::optional<EncodedPublish> message(std::move(messages_.front()));
  messages_.pop_front();
  return message;
}

bool PublishQueue::Empty() const {
  const std::lock_guard lock(mutex_);
  return messages_.empty();
}

std::size_t PublishQueue::Size() const {
  const std::lock_guard lock(mutex_);
  return messages_.size();
}

void PublishQueue::Clear() {
  const std::lock_guard lock(mutex_);
  // Gives the memory back too: after an outage the queue may have been large.
  std::deque<EncodedPublish>().swap(messages_);
}

}  // namespace wattlark::mqtt::client
