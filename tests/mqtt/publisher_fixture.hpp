#pragma once

// What the publisher tests share: quick settings, the messages the program
// publishes around a connection, and a publisher with a log to wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/mqtt.hpp"
#include "platform/url.hpp"
#include "support/captured_log.hpp"
#include "support/secrets.hpp"

namespace wattlark::testing {

using namespace std::chrono_literals;

// The product's settings with short waits, and no proxy unless a test gives one.
inline mqtt::client::ClientSettings QuickSettings() {
  return {
      .connectTimeout = 3s,
      .retryDelay = 300ms,
      .sendFailurePause = 100ms,
      .drainTimeout = 3s,
      .closeTimeout = 1s,
      .proxies = mqtt::client::transport::ProxySettings{},
  };
}

// A discovery document's like.
inline const std::string kConfig = R"({"name":"Linky","state":"<&>"})";

// The program's messages, under `prefix`: discovery and "online" on every
// connection, "offline" on Disconnect.
inline mqtt::Options ProgramOptions(const std::string& prefix) {
  return {
      .OnConnect = {{prefix + "/config", kConfig}, {prefix + "/availability", "online"}},
      .OnDisconnect = {{prefix + "/availability", "offline"}},
  };
}

// A publisher and the log it writes. When it goes, the test fails if that log
// shows the password of its broker URL or of a proxy it was given.
struct Started {
  CapturedLog log;
  std::stop_source context;
  // A failure of the client's thread or cycle would show here.
  platform::FatalReport fatal;
  std::unique_ptr<mqtt::MQTT> mqtt;
  Secrets secrets{};

  ~Started() {
    mqtt.reset();  // its last lines are in
    if (fatal.Reported()) {
      ADD_FAILURE() << "the publisher failed: " << fatal.What() << ": " << fatal.Cause();
    }
    const std::string text = log.Text();
    if (secrets.ShownIn(text)) {
      ADD_FAILURE() << "the publisher's log shows a password in clear:\n" << text;
    }
  }

  std::optional<Error> Publish(std::string_view topic, std::string_view payload) {
    return mqtt->Publish(context.get_token(), topic, payload);
  }
  std::optional<Error> Disconnect() { return mqtt->Disconnect(context.get_token()); }
};

inline std::unique_ptr<Started> StartPublisher(
    std::string_view url, std::optional<mqtt::Options> options,
    mqtt::client::ClientSettings settings = QuickSettings()) {
  auto started = std::make_unique<Started>();
  auto parsed = platform::Url::Parse(url);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  if (!parsed) return nullptr;
  started->secrets.AddUrl(url);
  if (settings.proxies) {
    for (const auto* proxy : {&settings.proxies->allProxy, &settings.proxies->httpProxy,
                              &settings.proxies->httpsProxy}) {
      started->secrets.AddUrl(*proxy);
    }
  }
  auto publisher = mqtt::New(started->context.get_token(), *parsed, std::move(options),
                             started->log.Logger(), started->fatal, std::move(settings));
  EXPECT_TRUE(publisher) << publisher.error().Text();
  if (!publisher) return nullptr;
  started->mqtt = *std::move(publisher);
  return started;
}

inline constexpr std::string_view kEstablished = R"(level=DEBUG msg="connection established")";
inline constexpr std::string_view kConnectionError = R"(level=ERROR msg="connection error")";

}  // namespace wattlark::testing
