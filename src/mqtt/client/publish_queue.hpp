#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/client/packet/encoded_publish.hpp"

namespace wattlark::mqtt::client {

// The messages waiting for a connection, oldest first, each encoded once.
// Any thread may append; the connection manager takes from the head and puts
// back there what a connection could not deliver.
//
// Its bound: past `collapseAbove` messages (a broker out of reach for weeks)
// a retained message that a newer one of the same topic supersedes is
// dropped, since a subscriber would only ever keep the newer one; the
// survivors keep their order. Below the bound every message is kept.
class PublishQueue {
 public:
  // The product's bound (ClientSettings::queueCollapseAbove).
  static constexpr std::size_t kCollapseAbove = 100'000;

  explicit PublishQueue(std::size_t collapseAbove = kCollapseAbove)
      : collapseAbove_(collapseAbove) {}

  // Appends a message; returns how many superseded messages went to keep
  // the queue within its bound (almost always none).
  std::size_t Push(EncodedPublish message);
  // The same, and remembers it as the latest message of its topic, for
  // Replay: a copy of each topic's latest message lives as long as the queue.
  std::size_t PushLatest(EncodedPublish message);
  // Appends a copy of the latest message of each topic (PushLatest) that has
  // no message waiting in the queue, in the order the topics first came:
  // for a broker that may have lost what it retained. A topic with a message
  // waiting is left alone, since a replay would go out before that newer
  // one and a copy behind it would repeat it. Returns how many went in.
  std::size_t Replay();
  // The broker refused `message`: when it is still its topic's latest, it
  // is not replayed (the next message of the topic is).
  void Forget(const EncodedPublish& message);
  // Appends a message unless the same message (SameMessage) waits in the
  // queue already; returns whether it was appended.
  bool PushUnlessWaiting(EncodedPublish message);
  // Puts messages back at the head, keeping their order: they go out first.
  void PushFront(std::vector<EncodedPublish> messages);
  void PushFront(EncodedPublish message);
  // Takes the oldest message; nothing when the queue is empty.
  std::optional<EncodedPublish> Pop();

  // Drops every retained message that a newer one of the same topic
  // supersedes, whatever the size; returns how many went.
  std::size_t CollapseSuperseded();

  bool Empty() const;
  std::size_t Size() const;
  void Clear();

 private:
  std::size_t push(EncodedPublish message);
  std::size_t collapse();

  const std::size_t collapseAbove_;
  mutable std::mutex mutex_;
  std::deque<EncodedPublish> messages_;
  // The latest of each topic, in the order the topics first came; an empty
  // one was forgotten. Topic to its place there.
  std::vector<EncodedPublish> latest_;
  std::map<std::string, std::size_t, std::less<>> latestOf_;
  // With more distinct topics than the bound, collapsing frees little: wait
  // until the queue has doubled, so that appending stays cheap.
  std::size_t nextCollapseAt_ = 0;
};

}  // namespace wattlark::mqtt::client
