#pragma once

// What a broker retains, as a new subscriber to every topic receives it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/mqtt_subscriber.hpp"

namespace wattlark::testing {

// The `count` retained messages a new subscriber to everything gets, by topic;
// each must carry the retain flag.
inline Result<std::map<std::string, std::string>> Retained(std::uint16_t port, std::size_t count) {
  auto subscriber = TestSubscriber::Start(port, "#");
  if (!subscriber) return Fail(subscriber.error());
  auto received = subscriber->Receive(count);
  if (!received) return Fail(received.error());
  std::map<std::string, std::string> byTopic;
  for (const auto& message : *received) {
    if (!message.retain) return Fail(Error("not retained: " + message.topic));
    byTopic[message.topic] = message.payload;
  }
  return byTopic;
}

// Subscribes to everything and reads, retained messages first, until the
// latest message of every topic in `expected` carries its payload and every
// topic in `present` has been seen; the latest payload of every topic seen.
// (A broker hands out retained messages in the order of its topic tree, not in
// the order they were published.) Fails when that takes longer than `bound`.
inline Result<std::map<std::string, std::string>> WaitForRetained(
    std::uint16_t port, const std::map<std::string, std::string>& expected,
    const std::vector<std::string>& present = {},
    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto subscriber = TestSubscriber::Start(port, "#");
  if (!subscriber) return Fail(subscriber.error());
  std::map<std::string, std::string> latest;
  auto done = [&] {
    for (const auto& [topic, payload] : expected) {
      auto seen = latest.find(topic);
      if (seen == latest.end() || seen->second != payload) return false;
    }
    for (const auto& topic : present) {
      if (!latest.contains(topic)) return false;
    }
    return true;
  };
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto next = subscriber->Receive(1, std::max(left, std::chrono::milliseconds(1)));
    if (!next) {
      std::string seen;
      for (const auto& [topic, payload] : latest)
        seen += "\n  " + topic + " " + payload.substr(0, 40);
      return Fail(Error::Wrap("the broker holds" + seen + "\n", next.error()));
    }
    if (!next->front().retain) return Fail(Error("not retained: " + next->front().topic));
    latest[next->front().topic] = next->front().payload;
  }
  return latest;
}

}  // namespace wattlark::testing
