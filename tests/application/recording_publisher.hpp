#pragma once

// A publisher for forwarder tests: it records what it is asked to publish,
// and fails or drops the topics a test tells it to.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/forwarder.hpp"
#include "platform/error.hpp"

namespace wattlark::application {

// What the fake publisher was asked to do, shared with the test.
struct PublisherCalls {
  std::vector<std::pair<std::string, std::string>> published;  // topic, payload
  std::set<std::string> failingTopics;
  std::set<std::string> droppedTopics;    // handed to the forwarder at its next take
  std::vector<std::string> availability;  // each SetAvailability, in order
  std::optional<Error> disconnectResult;
  int disconnects = 0;
};

class RecordingPublisher final : public UpdatePublisher {
 public:
  explicit RecordingPublisher(std::shared_ptr<PublisherCalls> calls) : calls_(std::move(calls)) {}

  std::optional<Error> Publish(const std::stop_token&, std::string_view topic,
                               std::string_view payload) override {
    if (calls_->failingTopics.contains(std::string(topic))) return Error("queue refused");
    calls_->published.emplace_back(topic, payload);
    return std::nullopt;
  }

  std::optional<Error> SetAvailability(const std::stop_token&, std::string_view payload) override {
    calls_->availability.emplace_back(payload);
    return std::nullopt;
  }

  std::optional<Error> Disconnect(const std::stop_token&) override {
    ++calls_->disconnects;
    return calls_->disconnectResult;
  }

  std::set<std::string> TakeDroppedTopics() override {
    return std::exchange(calls_->droppedTopics, {});
  }

  // As if the publisher's thread were always free.
  void Post(std::function<void()> task) override { task(); }

 private:
  std::shared_ptr<PublisherCalls> calls_;
};

}  // namespace wattlark::application
