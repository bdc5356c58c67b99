// The built service where a value could go missing between the meter and the
// broker without anyone noticing: a topic the broker refuses for a while, an
// empty value that would delete the retained one, and values still queued
// when the service stops with no broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "faults/service.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::faults {
namespace {

using ::testing::HasSubstr;

// mosquitto's ACL for anonymous clients: everyone reads everything; the
// service may write its topics, except those `denied`.
std::string aclDenying(const ServiceTopics& topics, const std::set<std::string>& denied) {
  std::string acl = "topic read #\n";
  for (const std::string& topic :
       {topics.discovery, topics.available, topics.base, topics.intensity, topics.power}) {
    if (!denied.contains(topic)) acl += "topic readwrite " + topic + "\n";
  }
  return acl;
}

// mosquitto refuses a message its ACL denies in the PUBREC. While it does,
// every frame offers the index again (one refusal a frame, no more), so the
// index lands as soon as it is allowed, although it never changed.
TEST(ForwardingFaults, AValueTheBrokerRefusedForAWhileLandsOnceAllowedThoughUnchanged) {
  const ServiceTopics topics(kDevice);
  testing::TempDir dir;
  const auto acl = dir.Write("acl", aclDenying(topics, {topics.base}));
  auto broker = testing::Mosquitto::Start({.extraConfig = {"acl_file " + acl.string()}});
  ASSERT_TRUE(broker) << broker.error().Text();
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  testing::Subprocess run(Args(MqttUrl(broker->Port()), pty.SlavePath()));
  ASSERT_TRUE(run.WaitForStderrText(kEstablished, 10s)) << run.Stderr();

  const Values values(1);
  const std::string refused = "msg=\"mqtt message dropped\" mqtt.topic=" + topics.base;
  constexpr std::size_t kRefusedFrames = 3;
  for (std::size_t frame = 1; frame <= kRefusedFrames; ++frame) {
    ASSERT_TRUE(pty.Write(values.Frame()));
    ASSERT_TRUE(run.WaitForStderr(AtLeast(refused, frame), 10s)) << run.Stderr();
  }
  dir.Write("acl", aclDenying(topics, {}));
  ASSERT_EQ(broker->Reload(), std::nullopt) << broker->Log();
  ASSERT_TRUE(pty.Write(values.Frame()));
  auto retained = WaitForRetained(broker->Port(), {{topics.base, values.base},
                                                   {topics.intensity, values.intensity},
                                                   {topics.power, values.power}});
  EXPECT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();

  const std::string err = run.Stderr();
  EXPECT_EQ(CountOf(err, "msg=\"mqtt message dropped\""), kRefusedFrames) << err;
  EXPECT_EQ(CountOf(err, "msg=\"publishing update\" name=BASE"), kRefusedFrames + 1) << err;
  // What the broker took is not offered again.
  EXPECT_EQ(CountOf(err, "msg=\"publishing update\" name=PAPP"), 1u) << err;
  ExpectStopsCleanly(run);
}

// An empty retained message deletes the retained one: a data set with an
// empty value (and a correct checksum) must leave the index in place.
TEST(ForwardingFaults, AnEmptyValueLeavesTheRetainedOneInPlace) {
  const ServiceTopics topics(kDevice);
  auto broker = testing::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok());
  testing::Subprocess run(Args(MqttUrl(broker->Port()), pty.SlavePath()));
  ASSERT_TRUE(run.WaitForStderrText(kEstablished, 10s)) << run.Stderr();

  const Values first(1), second(2);
  ASSERT_TRUE(pty.Write(first.Frame()));
  auto retained = WaitForRetained(broker->Port(), {{topics.base, first.base}});
  ASSERT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();

  // The power that changes with it shows when the frame has gone through.
  ASSERT_TRUE(pty.Write(Frame("", first.intensity, second.power)));
  retained = WaitForRetained(broker->Port(), {{topics.power, second.power}});
  ASSERT_TRUE(retained) << retained.error().Text() << "\n" << run.Stderr();
  EXPECT_EQ((*retained)[topics.base], first.base) << run.Stderr();
  EXPECT_THAT(run.Stderr(), HasSubstr("level=WARN msg=\"empty value not published\" name=BASE\n"));
  ExpectStopsCleanly(run);
}

// A capture read with no broker to take its values: they are lost at the
// stop, and one line says how many, the "offline" message included.
TEST(ForwardingFaults, MessagesLeftQueuedWithoutABrokerAreCountedAtTheEnd) {
  testing::TempDir dir;
  const auto capture =
      dir.Write("capture.tic", Values(1).Frame() + Values(2).Frame() + Values(2).Frame());
  testing::Subprocess run(Args(MqttUrl(testing::FreeLoopbackPort()), capture.string()));
  const auto status = run.Wait(30s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();
  const std::string err = run.Stderr();
  ASSERT_EQ(CountOf(err, "msg=\"publishing update\""), 6u) << err;
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"mqtt messages not delivered\" mqtt.count=7\n"));
  EXPECT_EQ(CountOf(err, "not delivered"), 1u) << err;
}

}  // namespace
}  // namespace wattlark::faults
