#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mqtt/client/connection_manager.hpp"
#include "mqtt/client/publish_queue.hpp"

namespace wattlark::mqtt::client {
namespace {

EncodedPublish message(std::string_view topic) {
  return EncodedPublish::Make(topic, "v", QoS::kExactlyOnce, true).value();
}

std::vector<std::string> drain(PublishQueue& queue) {
  std::vector<std::string> topics;
  while (auto next = queue.Pop())
    topics.emplace_back(next->Topic());
  return topics;
}

TEST(PublishQueue, WhatComesBackGoesOutFirstInItsOrder) {
  PublishQueue queue;
  queue.Push(message("c"));
  queue.Push(message("d"));
  std::vector<EncodedPublish> back;
  back.push_back(message("a"));
  back.push_back(message("b"));
  queue.PushFront(std::move(back));
  queue.PushFront(message("first"));
  EXPECT_EQ(queue.Size(), 5u);
  EXPECT_THAT(drain(queue), ::testing::ElementsAre("first", "a", "b", "c", "d"));
  EXPECT_TRUE(queue.Empty());
  EXPECT_FALSE(queue.Pop().has_value());
}

TEST(ConnectionManager, NeedsAServer) {
  auto manager = ConnectionManager::New({}, ClientSettings{}, ConnectionCallbacks{});
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().Text(), "no server urls provided");
}

}  // namespace
}  // namespace wattlark::mqtt::client
