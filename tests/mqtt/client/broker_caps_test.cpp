/*
 * Checks how a will is fitted to what a broker accepts, and how those limits tighten when the
 * broker refuses it. WillFor lowers the QoS or drops the retain flag to stay within the caps, and
 * gives no will once they record that its lowest form was refused. AfterWillRefusal turns a
 * refusal into the caps for the next attempt, or into nothing when the refusal has another cause.
 */
#include "mqtt/client/broker_caps.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wattlark::mqtt::client {
namespace {

const Will kWill{
    .qos = QoS::kAtLeastOnce, .retain = true, .topic = "wl/available", .payload = "offline"};

Will will(QoS qos, bool retain) {
  Will fitted = kWill;
  fitted.qos = qos;
  fitted.retain = retain;
  return fitted;
}

TEST(BrokerCaps, TheWillGoesAtWhatTheBrokerTakes) {
  struct Case {
    std::string name;
    BrokerCaps caps;
    std::optional<Will> will;
  };
  // Fitting only ever lowers: under a cap of QoS 2, the will stays at its own QoS 1.
  const Case cases[] = {
      {"QoS 2", {}, kWill},
      {"QoS 1: the will's own", {QoS::kAtLeastOnce, true}, kWill},
      {"QoS 0", {QoS::kAtMostOnce, true}, will(QoS::kAtMostOnce, true)},
      {"no retained messages", {QoS::kExactlyOnce, false}, will(QoS::kAtLeastOnce, false)},
      {"a will refused even at its lowest", {QoS::kAtMostOnce, false, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WillFor(kWill, c.caps), c.will) << c.name;
  }
  EXPECT_EQ(WillFor(std::nullopt, {}), std::nullopt) << "no will asked for";
}

TEST(BrokerCaps, ARefusedWillIsLoweredUntilNoneIsLeft) {
  struct Case {
    std::string name;
    BrokerCaps caps;
    Will sent;
    ReasonCode refusal;
    std::optional<BrokerCaps> next;
  };
  // A refusal tightens only the limit it names. If the will sent was already at that limit's
  // floor, the third field is set instead.
  const Case cases[] = {
      {"QoS not supported: the broker takes QoS 0 at most",
       {},
       kWill,
       ReasonCode::kQoSNotSupported,
       BrokerCaps{QoS::kAtMostOnce, true}},
      {"retain not supported",
       {},
       kWill,
       ReasonCode::kRetainNotSupported,
       BrokerCaps{QoS::kExactlyOnce, false}},
      {"QoS not supported at QoS 0: no will",
       {QoS::kAtMostOnce, true},
       will(QoS::kAtMostOnce, true),
       ReasonCode::kQoSNotSupported,
       BrokerCaps{QoS::kAtMostOnce, true, true}},
      {"retain not supported without retain: no will",
       {QoS::kExactlyOnce, false},
       will(QoS::kAtLeastOnce, false),
       ReasonCode::kRetainNotSupported,
       BrokerCaps{QoS::kExactlyOnce, false, true}},
      {"a refusal about something else", {}, kWill, ReasonCode::kNotAuthorized, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AfterWillRefusal(c.caps, c.sent, c.refusal), c.next) << c.name;
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client
