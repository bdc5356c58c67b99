#include "mqtt/client/transport/http_connect.hpp"

#include <gtest/gtest.h>

namespace wattlark::mqtt::client::transport {
namespace {

TEST(HttpConnect, RequestNamesTheAuthorityAndCarriesBasicCredentials) {
  EXPECT_EQ(BuildHttpConnectRequest("[::1]:9001", nullptr),
            "CONNECT [::1]:9001 HTTP/1.1\r\nHost: [::1]:9001\r\n\r\n");
  const Credentials login{"Aladdin", "open sesame"};
  EXPECT_EQ(BuildHttpConnectRequest("broker:443", &login),
            "CONNECT broker:443 HTTP/1.1\r\nHost: broker:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(HttpConnect, Base64PadsEveryTail) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");
}

TEST(HttpConnect, SafeReadSizeNeverReachesPastTheHead) {
  // Whatever the proxy sends, reading SafeHttpConnectReadSize bytes at a time ends
  // exactly at the blank line: the tunnel's first byte stays unread.
  const std::string head = "HTTP/1.1 200 OK\r\nVia: x\r\r\n\r\n";
  const std::string wire = head + "TLS";
  std::string read;
  while (std::size_t n = SafeHttpConnectReadSize(read)) {
    ASSERT_LE(read.size() + n, wire.size());
    read += wire.substr(read.size(), n);
  }
  EXPECT_EQ(read, head);

  EXPECT_EQ(SafeHttpConnectReadSize(""), 4u);
  EXPECT_EQ(SafeHttpConnectReadSize("HTTP/1.1 200 OK\r"), 3u);
  EXPECT_EQ(SafeHttpConnectReadSize("HTTP/1.1 200 OK\r\n"), 2u);
  EXPECT_EQ(SafeHttpConnectReadSize("HTTP/1.1 200 OK\r\n\r"), 1u);
  EXPECT_EQ(SafeHttpConnectReadSize("HTTP/1.1 200 OK\r\n\r\n"), 0u);
}

TEST(HttpConnect, AnySuccessStatusOpensTheTunnel) {
  for (std::string_view head :
       {"HTTP/1.1 200 Connection established\r\n\r\n",
        "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", "HTTP/1.1 204\r\n\r\n"}) {
    EXPECT_EQ(ParseHttpConnectResponse(head), std::nullopt) << head;
  }
}

TEST(HttpConnect, RefusalsAndMalformedHeadsSayWhy) {
  struct Case {
    std::string_view head, error;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "CONNECT refused: 407 Proxy Authentication Required"},
      {"HTTP/1.0 403\r\n\r\n", "CONNECT refused: 403"},
      {"HTTP/1.1 502 Bad\x1b[31m\r\n\r\n", "CONNECT refused: 502 Bad?[31m"},
      {"HTTP/2 200 OK\r\n\r\n", "malformed response: \"HTTP/2 200 OK\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed response: \"HTTP/1.1 20 OK\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed response: \"HTTP/1.1 2000 OK\""},
      {"HTTP/1.1 abc OK\r\n\r\n", "malformed response: \"HTTP/1.1 abc OK\""},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed response: \"SSH-2.0-OpenSSH\""},
      {"", "malformed response: \"\""},
  };
  for (const auto& c : cases) {
    auto error = ParseHttpConnectResponse(c.head);
    ASSERT_TRUE(error) << c.head;
    EXPECT_EQ(error->Text(), c.error);
  }
  const std::string longReason = "HTTP/1.1 500 " + std::string(1000, 'r') + "\r\n\r\n";
  EXPECT_EQ(ParseHttpConnectResponse(longReason)->Text(),
            "CONNECT refused: 500 " + std::string(64, 'r'));
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
