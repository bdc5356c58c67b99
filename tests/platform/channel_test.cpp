#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/wait_bound.hpp"

namespace wattlark::platform {
namespace {

using namespace std::chrono_literals;
using wattlark::testing::WaitBound;

TEST(Channel, SendWaitsUntilTheValueIsTaken) {
  auto [sender, receiver] = MakeChannel<std::string>();
  auto sent = std::async(std::launch::async, [&sender] { return sender.Send("frame"); });
  // Nobody receives yet: the send must still be waiting.
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);

  const WaitBound bound(10s);
  auto received = receiver.Receive(bound.Token());
  ASSERT_TRUE(std::holds_alternative<std::string>(received));
  EXPECT_EQ(std::get<std::string>(received), "frame");
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
}

TEST(Channel, DeliversInOrderThenReportsClosedForGood) {
  auto [sender, receiver] = MakeChannel<int>();
  std::jthread producer([out = std::move(sender)]() mutable {
    for (int i = 1; i <= 3; ++i)
      out.Send(i);
    out.Close();
  });
  const WaitBound bound(10s);
  for (int i = 1; i <= 3; ++i) {
    auto received = receiver.Receive(bound.Token());
    ASSERT_TRUE(std::holds_alternative<int>(received));
    EXPECT_EQ(std::get<int>(received), i);
  }
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(receiver.Receive(bound.Token())));
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(receiver.Receive(bound.Token())));
}

TEST(Channel, DestroyingTheSenderClosesTheChannel) {
  auto [sender, receiver] = MakeChannel<int>();
  { const auto gone = std::move(sender); }
  const WaitBound bound(10s);
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(receiver.Receive(bound.Token())));
}

TEST(Channel, CancellationEndsAReceiveThatWaitsOrHasNotBegun) {
  auto [sender, receiver] = MakeChannel<int>();
  std::stop_source cancel;
  auto waiting = std::async(std::launch::async, [&receiver, token = cancel.get_token()] {
    return receiver.Receive(token);
  });
  cancel.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<ChannelCancelled>(waiting.get()));
  // Already cancelled: no wait at all, even with the channel closed.
  sender.Close();
  EXPECT_TRUE(std::holds_alternative<ChannelCancelled>(receiver.Receive(cancel.get_token())));
}

TEST(Channel, DestroyingTheReceiverReleasesAWaitingSend) {
  auto [sender, receiver] = MakeChannel<int>();
  auto held = std::make_unique<Receiver<int>>(std::move(receiver));
  auto sent = std::async(std::launch::async, [&sender] { return sender.Send(7); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(sender.Send(8));  // and every later send returns at once
}

TEST(Channel, ReceiveUntilGivesUpAtItsDeadlineAndStillTakesWhatComesBeforeIt) {
  auto [sender, receiver] = MakeChannel<int>();
  const WaitBound bound(10s);
  // Nothing sent: the deadline ends the wait, and the channel is as it was.
  EXPECT_TRUE(std::holds_alternative<ChannelTimedOut>(
      receiver.ReceiveUntil(bound.Token(), std::chrono::steady_clock::now() + 20ms)));
  auto sent = std::async(std::launch::async, [&sender] { return sender.Send(5); });
  auto received = receiver.ReceiveUntil(bound.Token(), std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<int>(received));
  EXPECT_EQ(std::get<int>(received), 5);
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  // A closed channel is ready: even a deadline already past reports it.
  sender.Close();
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(
      receiver.ReceiveUntil(bound.Token(), std::chrono::steady_clock::now() - 1s)));
}

}  // namespace
}  // namespace wattlark::platform
