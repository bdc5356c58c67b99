#pragma once

// The opening most fault tests share: a real mosquitto, a meter line on a
// pseudo-terminal, and the built service between them. A suite derives its
// own class from ServiceFixture, and a test takes what it needs:
//
//   ASSERT_TRUE(StartBroker());
//   testing::Subprocess& run = StartService(BrokerUrl());
//   ASSERT_TRUE(Connects(run));
//
// The service ends before the meter line and the broker it uses.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faults/service.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/subprocess.hpp"

namespace wattlark::faults {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.Ok()); }

  // mosquitto with `options`, as broker_.
  ::testing::AssertionResult StartBroker(testing::MosquittoOptions options = {}) {
    auto broker = testing::Mosquitto::Start(std::move(options));
    if (!broker) return ::testing::AssertionFailure() << broker.error().Text();
    broker_.emplace(std::move(*broker));
    return ::testing::AssertionSuccess();
  }
  std::string BrokerUrl() const { return MqttUrl(broker_->Port()); }

  // The service on pty_, writing to `url` as `device`.
  testing::Subprocess& StartService(const std::string& url, const std::string& device = kDevice) {
    return Start(ServiceArgs(url, pty_.SlavePath(), device));
  }
  // `command` (the service on pty_, wrapped or with other flags) with `env`.
  testing::Subprocess& Start(std::vector<std::string> command,
                             std::map<std::string, std::string> env = {}) {
    return service_.emplace(std::move(command), std::move(env));
  }

  // Declared in this order so that the service ends first.
  std::optional<testing::Mosquitto> broker_;
  testing::PseudoTerminal pty_;
  std::optional<testing::Subprocess> service_;
};

}  // namespace wattlark::faults
