/*
 * Checks the order, the bound and the collapsing of PublishQueue, and that ConnectionManager is
 * not built without a server. The queue tests make their messages with message() and read the
 * outcome through the drain helpers, which empty the queue, so sizes are asked for before
 * draining.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mqtt/client/connection_manager.hpp"
#include "mqtt/client/publish_queue.hpp"

namespace wattlark::mqtt::client {
namespace {

EncodedPublish message(std::string_view topic, std::string_view payload = "v", bool retain = true) {
  return EncodedPublish::Make(topic, payload, QoS::kExactlyOnce, retain).value();
}

std::vector<std::string> drain(PublishQueue& queue) {
  std::vector<std::string> topics;
  while (auto next = queue.Pop())
    topics.emplace_back(next->Topic());
  return topics;
}

// "topic=payload" of each message, in queue order.
std::vector<std::string> drainMessages(PublishQueue& queue) {
  std::vector<std::string> messages;
  while (auto next = queue.Pop()) {
    // Three bytes lie between topic and payload: two of packet identifier, there because message()
    // uses QoS 2, and one for the zero property length. The view points into the message, so the
    // payload is copied out before the next Pop.
    const std::string_view bytes = next->Bytes();
    // Ours carry an empty property list, so the payload is what follows it.
    const std::size_t payloadAt = bytes.find(next->Topic()) + next->Topic().size() + 3;
    messages.push_back(std::string(next->Topic()) + "=" + std::string(bytes.substr(payloadAt)));
  }
  return messages;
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

TEST(PublishQueue, PastItsBoundKeepsOnlyTheNewestRetainedMessageOfEachTopic) {
  PublishQueue queue(5);
  EXPECT_EQ(queue.Push(message("a", "1")), 0u);
  EXPECT_EQ(queue.Push(message("b", "1")), 0u);
  EXPECT_EQ(queue.Push(message("a", "2")), 0u);
  EXPECT_EQ(queue.Push(message("live", "x", false)), 0u);  // not retained: it counts alone
  EXPECT_EQ(queue.Push(message("c", "1")), 0u) << "within the bound nothing goes";
  // The sixth message passes the bound of five. a=3 supersedes a=1 and a=2, hence the 2 returned;
  // b and c are the newest of their topics and stay.
  EXPECT_EQ(queue.Push(message("a", "3")), 2u);
  EXPECT_THAT(drainMessages(queue), ::testing::ElementsAre("b=1", "live=x", "c=1", "a=3"));
}

TEST(PublishQueue, CollapsesOnDemandAndSkipsWhatWaitsAlready) {
  PublishQueue queue;
  EXPECT_TRUE(queue.PushUnlessWaiting(message("config", "{}")));
  EXPECT_TRUE(queue.PushUnlessWaiting(message("config", "{ }"))) << "another payload";
  EXPECT_TRUE(queue.PushUnlessWaiting(message("state", "online")));
  auto sent = message("state", "online");
  sent.SetPacketId(7);  // a copy that went out once and came back
  sent.SetDup(true);
  queue.PushFront(std::move(sent));
  EXPECT_FALSE(queue.PushUnlessWaiting(message("state", "online")));
  EXPECT_EQ(queue.Size(), 4u);

  // Newest goes by place in the queue: the copy put back at the front gives way to the "online"
  // pushed earlier, and config={} to config={ }.
  EXPECT_EQ(queue.CollapseSuperseded(), 2u);
  EXPECT_THAT(drainMessages(queue), ::testing::ElementsAre("config={ }", "state=online"));
}

// The error comes back from New itself: the io_context is never run.
TEST(ConnectionManager, NeedsAServer) {
  boost::asio::io_context io;
  auto manager =
      ConnectionManager::New(io.get_executor(), {}, ClientSettings{}, ConnectionCallbacks{});
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().Text(), "no server urls provided");
}

}  // namespace
}  // namespace wattlark::mqtt::client
