#include "mqtt/client/publish_queue.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace wattlark::mqtt::client {

std::size_t PublishQueue::Push(EncodedPublish message) {
  const std::lock_guard lock(mutex_);
  return push(std::move(message));
}

std::size_t PublishQueue::push(EncodedPublish message) {
  messages_.push_back(std::move(message));
  if (messages_.size() <= collapseAbove_ || messages_.size() < nextCollapseAt_) return 0;
  const std::size_t collapsed = collapse();
  nextCollapseAt_ = std::max(collapseAbove_, 2 * messages_.size());
  return collapsed;
}

std::size_t PublishQueue::PushLatest(EncodedPublish message) {
  const std::lock_guard lock(mutex_);
  if (const auto place = latestOf_.find(message.Topic()); place != latestOf_.end()) {
    latest_[place->second] = message;  // into the bytes it had: no allocation once grown
  } else {
    latestOf_.emplace(std::string(message.Topic()), latest_.size());
    latest_.push_back(message);
  }
  return push(std::move(message));
}

std::size_t PublishQueue::Replay() {
  const std::lock_guard lock(mutex_);
  std::unordered_set<std::string_view> waiting;
  for (const auto& message : messages_)
    waiting.insert(message.Topic());
  std::size_t replayed = 0;
  for (const auto& message : latest_) {
    if (message.Empty() || waiting.contains(message.Topic())) continue;
    messages_.push_back(message);
    ++replayed;
  }
  return replayed;
}

void PublishQueue::Forget(const EncodedPublish& message) {
  const std::lock_guard lock(mutex_);
  const auto place = latestOf_.find(message.Topic());
  if (place == latestOf_.end()) return;
  EncodedPublish& latest = latest_[place->second];
  if (latest.SameMessage(message)) latest = EncodedPublish();
}

bool PublishQueue::PushUnlessWaiting(EncodedPublish message) {
  const std::lock_guard lock(mutex_);
  const bool waiting = std::ranges::any_of(
      messages_, [&](const EncodedPublish& queued) { return queued.SameMessage(message); });
  if (waiting) return false;
  messages_.push_back(std::move(message));
  return true;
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

std::size_t PublishQueue::CollapseSuperseded() {
  const std::lock_guard lock(mutex_);
  return collapse();
}

std::size_t PublishQueue::collapse() {
  // From the newest back: the first message of a topic met is the one kept.
  // The kept ones close up towards the back, each moved once, so the views
  // of their topics, taken after the move, stay valid for the whole pass.
  std::unordered_set<std::string_view> newer;
  auto kept = messages_.end();
  for (auto it = messages_.end(); it != messages_.begin();) {
    --it;
    if (it->Retain() && newer.contains(it->Topic())) continue;
    --kept;
    if (kept != it) *kept = std::move(*it);
    if (kept->Retain()) newer.insert(kept->Topic());
  }
  const auto collapsed = static_cast<std::size_t>(std::distance(messages_.begin(), kept));
  messages_.erase(messages_.begin(), kept);
  // Give the memory of a large queue back, not just its elements.
  if (collapsed > 0) messages_.shrink_to_fit();
  return collapsed;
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
