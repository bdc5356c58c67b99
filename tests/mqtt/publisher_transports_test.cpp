// The publisher over every transport, against a real mosquitto on loopback,
// directly and through real proxies; deliveries seen by an independent subscriber.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "publisher_fixture.hpp"
#include "support/microsocks.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_subscriber.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tinyproxy.hpp"

namespace wattlark::mqtt {
namespace {

// The publisher fixture's helpers.
using namespace testing;
using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Protocol = testing::MosquittoListener::Protocol;
using testing::ReceivedMessage;

enum Listener : std::size_t { kPlain, kTls, kWebSocket, kWebSocketTls, kUntrusted };

class PublisherTransports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCa::Create(dir_.Path(), "trusted-ca");
    auto rogue = testing::TestCa::Create(dir_.Path(), "rogue-ca");
    ASSERT_TRUE(ca && rogue);
    auto good = ca->IssueServer("broker", {"localhost"}, {"127.0.0.1"});
    auto untrusted = rogue->IssueServer("untrusted", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(good && untrusted);
    certFile_.emplace("SSL_CERT_FILE", ca->CertPath().string());
    certDir_.emplace("SSL_CERT_DIR", dir_.Path().string());
    auto broker = testing::Mosquitto::Start({.listeners = {{Protocol::kMqtt, std::nullopt},
                                                           {Protocol::kMqtt, *good},
                                                           {Protocol::kWebSockets, std::nullopt},
                                                           {Protocol::kWebSockets, *good},
                                                           {Protocol::kMqtt, *untrusted}}});
    ASSERT_TRUE(broker) << broker.error().Text();
    broker_.emplace(*std::move(broker));
  }

  std::string url(std::string_view prefix, Listener listener) const {
    return std::string(prefix) + ":" + std::to_string(broker_->Port(listener));
  }

  // Connects through `url`, publishes one value once the connection is up,
  // disconnects, and checks what a subscriber saw, in order.
  void deliversThrough(const std::string& url, const client::ClientSettings& settings) {
    SCOPED_TRACE(url);
    const std::string prefix = "case" + std::to_string(++cases_);
    auto subscriber = testing::TestSubscriber::Start(broker_->Port(kPlain), prefix + "/#");
    ASSERT_TRUE(subscriber) << subscriber.error().Text();

    auto publisher = StartPublisher(url, ProgramOptions(prefix), settings);
    ASSERT_TRUE(publisher);
    auto onConnect = subscriber->Receive(2);
    ASSERT_TRUE(onConnect) << onConnect.error().Text() << "\n" << publisher->log.Text();
    EXPECT_THAT(*onConnect, ElementsAre(ReceivedMessage{prefix + "/config", kConfig, true},
                                        ReceivedMessage{prefix + "/availability", "online", true}));
    EXPECT_EQ(publisher->Publish(prefix + "/papp", "00420"), std::nullopt);
    EXPECT_EQ(publisher->Disconnect(), std::nullopt);
    auto rest = subscriber->Receive(2);
    ASSERT_TRUE(rest) << rest.error().Text() << "\n" << publisher->log.Text();
    EXPECT_THAT(*rest, ElementsAre(ReceivedMessage{prefix + "/papp", "00420", true},
                                   ReceivedMessage{prefix + "/availability", "offline", true}));
    EXPECT_EQ(publisher->log.Count(kConnectionError), 0u) << publisher->log.Text();
  }

  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> certFile_, certDir_;
  std::optional<testing::Mosquitto> broker_;
  int cases_ = 0;
};

TEST_F(PublisherTransports, EveryTransportDelivers) {
  for (const auto& u : {url("mqtt://127.0.0.1", kPlain), url("MQTT://localhost", kPlain),
                        url("tcp://127.0.0.1", kPlain), url("mqtts://localhost", kTls),
                        url("ssl://127.0.0.1", kTls), url("ws://127.0.0.1", kWebSocket),
                        url("wss://localhost", kWebSocketTls)}) {
    deliversThrough(u, QuickSettings());
  }
}

TEST_F(PublisherTransports, ThroughProxies) {
  auto socks = testing::Microsocks::Start();
  auto guardedSocks = testing::Microsocks::Start(testing::Login{"wattlark", "s0cks-secret"});
  auto http = testing::Tinyproxy::Start(
      {.connectPorts = {broker_->Port(kWebSocket), broker_->Port(kWebSocketTls)}});
  ASSERT_TRUE(socks && guardedSocks && http);

  // The program's way: the proxies of the environment, read when it starts.
  {
    const testing::ScopedEnv allProxy("all_proxy",
                                      "socks5://127.0.0.1:" + std::to_string(socks->Port()));
    auto settings = QuickSettings();
    settings.proxies.reset();
    deliversThrough(url("mqtt://127.0.0.1", kPlain), settings);
    deliversThrough(url("mqtts://localhost", kTls), settings);
  }
  auto settings = QuickSettings();
  settings.proxies =
      client::transport::ProxySettings{.allProxy = "socks5h://wattlark:s0cks-secret@127.0.0.1:" +
                                                   std::to_string(guardedSocks->Port())};
  deliversThrough(url("mqtt://127.0.0.1", kPlain), settings);

  const std::string httpProxy = "http://127.0.0.1:" + std::to_string(http->Port());
  settings.proxies =
      client::transport::ProxySettings{.httpProxy = httpProxy, .httpsProxy = httpProxy};
  deliversThrough(url("ws://127.0.0.1", kWebSocket), settings);
  deliversThrough(url("wss://localhost", kWebSocketTls), settings);
  EXPECT_THAT(http->Log(),
              HasSubstr("CONNECT localhost:" + std::to_string(broker_->Port(kWebSocketTls))));
}

TEST_F(PublisherTransports, UntrustedCertificateIsAConnectionError) {
  auto publisher = StartPublisher(url("mqtts://localhost", kUntrusted), ProgramOptions("x"));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->log.WaitFor(kConnectionError));
  EXPECT_THAT(publisher->log.Text(),
              HasSubstr("error=\"failed to connect to mqtts://localhost:" +
                        std::to_string(broker_->Port(kUntrusted)) +
                        ": tls handshake with localhost: certificate verify failed"));
  EXPECT_EQ(publisher->log.Count(kEstablished), 0u);
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
}

TEST(PublisherLogin, UrlCredentialsLogIn) {
  const testing::Login login{"wattlark", "hunter2"};
  auto broker = testing::Mosquitto::Start({.users = {login}});
  ASSERT_TRUE(broker) << broker.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string(broker->Port());

  auto subscriber = testing::TestSubscriber::Start(broker->Port(), "login/#", login);
  ASSERT_TRUE(subscriber) << subscriber.error().Text();
  auto publisher = StartPublisher("mqtt://wattlark:hunter2@" + address, std::nullopt);
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->Publish("login/papp", "00390"), std::nullopt);
  EXPECT_EQ(publisher->Disconnect(), std::nullopt);
  auto received = subscriber->Receive(1);
  ASSERT_TRUE(received) << received.error().Text() << "\n" << publisher->log.Text();
  EXPECT_THAT(*received, ElementsAre(ReceivedMessage{"login/papp", "00390", true}));

  // Refused without credentials, and with a wrong password: the broker's
  // reason code is in the log, never a password.
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"mqtt://" + address, "server denied connect (reason: 135): failed to connect to server: "},
      {"mqtt://wattlark:wrong-hunter@" + address,
       "server denied connect (reason: 135): failed to connect to server: "},
  };
  for (const auto& c : cases) {
    auto refused = StartPublisher(c.url, std::nullopt);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->log.WaitFor(kConnectionError, 2)) << refused->log.Text();
    EXPECT_EQ(refused->Disconnect(), std::nullopt);
    EXPECT_THAT(refused->log.Text(), HasSubstr("error=\"" + c.error + "\""));
    EXPECT_THAT(refused->log.Text(), Not(HasSubstr("hunter")));
  }
}

}  // namespace
}  // namespace wattlark::mqtt
