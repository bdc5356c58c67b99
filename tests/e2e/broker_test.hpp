#pragma once

// The opening of the end-to-end tests that run the service against a broker:
// a real mosquitto on loopback, started before each test and stopped after it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/mosquitto.hpp"
#include "support/service.hpp"

namespace wattlark {

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = testing::Mosquitto::Start();
    ASSERT_TRUE(broker) << broker.error().Text();
    broker_.emplace(std::move(*broker));
  }

  std::uint16_t Port() const { return broker_->Port(); }
  std::string Url() const { return testing::MqttUrl(Port()); }

  std::optional<testing::Mosquitto> broker_;
};

}  // namespace wattlark
