// Every transport against a real mosquitto on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "connect_within.hpp"
#include "raw_exchange.hpp"
#include "support/mosquitto.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

namespace asio = boost::asio;

using testing::ConnectWithin;

using testing::kRawConnect;
using testing::RawConnect;
using testing::ReadRawPacket;
using testing::ReadUntilFailure;

using ::testing::StartsWith;
using Protocol = testing::MosquittoListener::Protocol;

// The broker's listeners, by index.
enum Listener : std::size_t {
  kPlain,
  kTls,
  kWebSocket,
  kWebSocketTls,
  kUntrusted,       // issued by a CA the client does not trust, sent alone
  kUntrustedChain,  // the same, sent with that CA's certificate
  kSelfSigned,
  kOtherName,
};

// Reads, with a Close() queued to run as soon as the read waits.
asio::awaitable<Error> closeWhileReading(Transport& transport) {
  boost::asio::post(co_await asio::this_coro::executor, [&transport] { transport.Close(); });
  co_return co_await ReadUntilFailure(transport);
}

class BrokerTransports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCa::Create(dir_.Path(), "trusted-ca");
    auto rogue = testing::TestCa::Create(dir_.Path(), "rogue-ca");
    ASSERT_TRUE(ca && rogue) << (ca ? rogue.error() : ca.error()).Text();
    auto good = ca->IssueServer("broker", {"localhost"}, {"127.0.0.1"});
    auto untrusted = rogue->IssueServer("untrusted", {"localhost"}, {"127.0.0.1"});
    auto untrustedChain = untrusted ? rogue->WithChain(*untrusted) : untrusted;
    auto selfSigned =
        testing::SelfSignedServer(dir_.Path(), "self-signed", {"localhost"}, {"127.0.0.1"});
    auto otherName = ca->IssueServer("other", {"other.example"});
    ASSERT_TRUE(good && untrusted && untrustedChain && selfSigned && otherName);
    rogueCa_ = rogue->CertPath();
    selfSigned_ = selfSigned->cert;

    // Trust our CA and nothing else, from this process only.
    certFile_.emplace("SSL_CERT_FILE", ca->CertPath().string());
    certDir_.emplace("SSL_CERT_DIR", dir_.Path().string());

    auto broker = testing::Mosquitto::Start({.listeners = {
                                                 {Protocol::kMqtt, std::nullopt},
                                                 {Protocol::kMqtt, *good},
                                                 {Protocol::kWebSockets, std::nullopt},
                                                 {Protocol::kWebSockets, *good},
                                                 {Protocol::kMqtt, *untrusted},
                                                 {Protocol::kMqtt, *untrustedChain},
                                                 {Protocol::kMqtt, *selfSigned},
                                                 {Protocol::kMqtt, *otherName},
                                             }});
    ASSERT_TRUE(broker) << broker.error().Text();
    broker_.emplace(*std::move(broker));
  }

  std::string url(std::string_view prefix, Listener listener, std::string_view path = "") {
    return std::string(prefix) + ":" + std::to_string(broker_->Port(listener)) + std::string(path);
  }

  boost::asio::io_context io_;
  testing::TempDir dir_;
  std::filesystem::path rogueCa_, selfSigned_;
  std::optional<testing::ScopedEnv> certFile_, certDir_;
  std::optional<testing::Mosquitto> broker_;
};

TEST_F(BrokerTransports, EverySchemeReachesTheBrokerAndSeesItsEnd) {
  const std::string urls[] = {
      url("mqtt://127.0.0.1", kPlain),
      url("MQTT://localhost", kPlain),
      url("tcp://127.0.0.1", kPlain),
      url("//127.0.0.1", kPlain),
      url("ssl://localhost", kTls),
      url("TLS://127.0.0.1", kTls),
      url("mqtts://localhost", kTls),
      url("mqtt+ssl://localhost", kTls),
      url("tcps://localhost", kTls),
      url("ws://127.0.0.1", kWebSocket),
      url("ws://localhost", kWebSocket, "/mqtt"),
      url("wss://localhost", kWebSocketTls, "/"),
      url("WSS://127.0.0.1", kWebSocketTls),
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    auto transport = ConnectWithin(io_, u);
    ASSERT_TRUE(transport) << transport.error().Text();

    auto connack = testing::RunFor(io_, RawConnect(**transport));
    ASSERT_TRUE(connack && *connack) << (connack ? connack->error().Text() : "no answer");
    ASSERT_GE((*connack)->size(), 4u);
    EXPECT_EQ((**connack)[0], 0x20) << "CONNACK";
    EXPECT_EQ((**connack)[3], 0x00) << "reason code";

    // A second CONNECT is a protocol error: the broker hangs up, which
    // every transport reports as the end of the stream.
    ASSERT_TRUE(testing::RunFor(io_, (*transport)->WriteAll(asio::buffer(kRawConnect))));
    auto end = testing::RunFor(io_, ReadUntilFailure(**transport));
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->Is(kEndOfStream)) << end->Text();
  }
}

TEST_F(BrokerTransports, WebSocketCarriesAByteStream) {
  for (const auto& u : {url("ws://localhost", kWebSocket), url("wss://localhost", kWebSocketTls)}) {
    SCOPED_TRACE(u);
    auto transport = ConnectWithin(io_, u);
    ASSERT_TRUE(transport) << transport.error().Text();
    // CONNECT cut across two messages; the CONNACK read one byte at a time.
    ASSERT_TRUE(testing::RunFor(io_, (*transport)->WriteAll(asio::buffer(kRawConnect.data(), 5))));
    ASSERT_TRUE(testing::RunFor(io_, (*transport)->WriteAll(asio::buffer(kRawConnect) + 5)));
    auto connack = testing::RunFor(io_, ReadRawPacket(**transport, 1));
    ASSERT_TRUE(connack && *connack) << (connack ? connack->error().Text() : "no answer");
    EXPECT_EQ((**connack)[0], 0x20);
    EXPECT_EQ((**connack)[3], 0x00);
  }
}

// Where the client looks for the certificate it should trust.
enum class Trust { kNothing, kCertFile, kPlainCertDir, kHashedCertDir };
constexpr std::string_view kTrustNames[] = {"nothing", "SSL_CERT_FILE", "plain SSL_CERT_DIR",
                                            "hashed SSL_CERT_DIR"};

// A folder of the kind SSL_CERT_DIR names, holding `anchor` as a .pem file,
// with or without the hash links OpenSSL looks it up by.
std::filesystem::path trustFolder(const std::filesystem::path& parent,
                                  const std::filesystem::path& anchor, bool hashed) {
  const auto folder = parent / (anchor.stem().string() + (hashed ? "-hashed" : "-plain"));
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(anchor, folder / (anchor.stem().string() + ".pem"),
                             std::filesystem::copy_options::overwrite_existing);
  if (hashed) {
    if (auto error = testing::HashForOpenSsl(folder)) ADD_FAILURE() << error->Text();
  }
  return folder;
}

// An untrusted certificate's verify text tells which of three setups the
// broker has; trusting the anchor through SSL_CERT_FILE, or a hashed
// SSL_CERT_DIR, lets the handshake through, and a folder of plain .pem files
// is not looked at.
TEST_F(BrokerTransports, TlsTrustsOnlyAnAnchorOpenSslCanFind) {
  const auto nowhere = dir_.Path() / "nowhere";
  std::filesystem::create_directories(nowhere);
  struct Row {
    Listener listener;
    Trust trust;
    std::string_view host;
    std::string_view failure;  // empty: the handshake succeeds
  };
  const Row rows[] = {
      {kUntrusted, Trust::kNothing, "localhost", "unable to get local issuer certificate"},
      {kUntrusted, Trust::kNothing, "127.0.0.1", "unable to get local issuer certificate"},
      {kUntrustedChain, Trust::kNothing, "localhost",
       "self-signed certificate in certificate chain"},
      {kSelfSigned, Trust::kNothing, "localhost", "self-signed certificate"},
      {kUntrusted, Trust::kCertFile, "localhost", ""},
      {kUntrustedChain, Trust::kCertFile, "localhost", ""},
      {kSelfSigned, Trust::kCertFile, "localhost", ""},
      {kUntrusted, Trust::kPlainCertDir, "localhost", "unable to get local issuer certificate"},
      {kUntrustedChain, Trust::kPlainCertDir, "localhost",
       "self-signed certificate in certificate chain"},
      {kSelfSigned, Trust::kPlainCertDir, "localhost", "self-signed certificate"},
      {kUntrusted, Trust::kHashedCertDir, "localhost", ""},
      {kUntrustedChain, Trust::kHashedCertDir, "localhost", ""},
      {kSelfSigned, Trust::kHashedCertDir, "localhost", ""},
  };
  for (const auto& row : rows) {
    const std::string u = url("mqtts://" + std::string(row.host), row.listener);
    SCOPED_TRACE(u + ", trusting " + std::string(kTrustNames[static_cast<int>(row.trust)]));
    const auto& anchor = row.listener == kSelfSigned ? selfSigned_ : rogueCa_;
    // The file is absent unless it is the anchor, so that nothing else is trusted.
    testing::ScopedEnv file("SSL_CERT_FILE", row.trust == Trust::kCertFile
                                                 ? anchor.string()
                                                 : (nowhere / "absent.pem").string());
    std::filesystem::path folder = nowhere;
    if (row.trust == Trust::kPlainCertDir || row.trust == Trust::kHashedCertDir) {
      folder = trustFolder(dir_.Path(), anchor, row.trust == Trust::kHashedCertDir);
    }
    testing::ScopedEnv certDir("SSL_CERT_DIR", folder.string());

    auto transport = ConnectWithin(io_, u);
    EXPECT_EQ(transport ? "connected" : transport.error().Text(),
              row.failure.empty() ? "connected"
                                  : "tls handshake with " + std::string(row.host) +
                                        ": certificate verify failed: " + std::string(row.failure));
  }
}

TEST_F(BrokerTransports, TlsRefusesACertificateForAnotherName) {
  auto byName = ConnectWithin(io_, url("mqtts://localhost", kOtherName));
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Text(),
            "tls handshake with localhost: certificate verify failed: hostname mismatch");
  auto byAddress = ConnectWithin(io_, url("wss://127.0.0.1", kOtherName));
  ASSERT_FALSE(byAddress);
  EXPECT_EQ(byAddress.error().Text(),
            "tls handshake with 127.0.0.1: certificate verify failed: IP address mismatch");
}

TEST_F(BrokerTransports, TlsNeverFallsBackToPlainTcp) {
  auto transport = ConnectWithin(io_, url("mqtts://localhost", kPlain));
  ASSERT_FALSE(transport);
  EXPECT_THAT(transport.error().Text(), StartsWith("tls handshake with localhost: "));
  EXPECT_FALSE(transport.error().Is(kTimeout)) << transport.error().Text();
}

TEST_F(BrokerTransports, CloseEndsAPendingReadAndLaterWrites) {
  for (const auto& u : {url("mqtt://127.0.0.1", kPlain), url("ws://127.0.0.1", kWebSocket),
                        url("wss://localhost", kWebSocketTls)}) {
    SCOPED_TRACE(u);
    auto transport = ConnectWithin(io_, u);
    ASSERT_TRUE(transport) << transport.error().Text();
    ASSERT_TRUE(testing::RunFor(io_, RawConnect(**transport)));

    // The broker has nothing more to say: the read waits until Close().
    Transport& open = **transport;
    auto read = testing::RunFor(io_, closeWhileReading(open));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->Is(kClosed)) << read->Text();
    auto write = testing::RunFor(io_, open.WriteAll(asio::buffer(kRawConnect)));
    ASSERT_TRUE(write && *write);
    EXPECT_TRUE((*write)->Is(kClosed));
  }
}

// A QoS 1 PUBLISH, written by hand, to a topic of `separators` "/": packet
// id 1, no properties, a one-byte payload.
std::string rawPublishToDepth(std::size_t separators) {
  std::string body;
  testing::AppendRawString(body, std::string(separators, '/'));
  body.append("\x00\x01\x00v", 4);
  return testing::RawPacket(0x32, body);
}

// The limit ValidateTopicName takes from mosquitto (TOPIC_HIERARCHY_LIMIT):
// a topic with 200 "/" is acknowledged, one with 201 ends the connection
// with DISCONNECT 0x82 (protocol error).
TEST(MosquittoTopicLevels, TwoHundredSeparatorsPassAndOneMoreEndsTheConnection) {
  auto broker = testing::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  boost::asio::io_context io;
  for (const auto& [separators, reply] :
       {std::pair<std::size_t, std::uint8_t>{200, 0x40}, {201, 0xE0}}) {
    SCOPED_TRACE(separators);
    auto transport = ConnectWithin(io, "mqtt://127.0.0.1:" + std::to_string(broker->Port()));
    ASSERT_TRUE(transport) << transport.error().Text();
    ASSERT_TRUE(testing::RunFor(io, RawConnect(**transport)));
    const auto publish = rawPublishToDepth(separators);
    auto sent = testing::RunFor(io, (*transport)->WriteAll(asio::buffer(publish)));
    ASSERT_TRUE(sent && !*sent) << (sent ? (*sent)->Text() : "timeout");
    auto answer = testing::RunFor(io, ReadRawPacket(**transport, 64));
    ASSERT_TRUE(answer && *answer) << (answer ? (*answer).error().Text() : "timeout");
    ASSERT_GE((*answer)->size(), 3u);
    EXPECT_EQ((**answer)[0], reply);
    if (reply == 0xE0) {
      EXPECT_EQ((**answer)[2], 0x82);
    }
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
