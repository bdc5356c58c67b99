#include "mqtt/client/transport/socks5.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wattlark::mqtt::client::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Socks5, GreetingOffersPasswordOnlyWithCredentials) {
  EXPECT_THAT(EncodeSocks5Greeting(false), ElementsAre(0x05, 0x01, 0x00));
  EXPECT_THAT(EncodeSocks5Greeting(true), ElementsAre(0x05, 0x02, 0x00, 0x02));
}

TEST(Socks5, MethodChoice) {
  const std::uint8_t none[] = {0x05, 0x00};
  const std::uint8_t password[] = {0x05, 0x02};
  EXPECT_EQ(ParseSocks5MethodChoice(none, false), Socks5Method::kNoAuthentication);
  EXPECT_EQ(ParseSocks5MethodChoice(password, true), Socks5Method::kUserPassword);

  struct Case {
    std::vector<std::uint8_t> reply;
    bool offeredPassword;
    std::string_view error;
  };
  const Case failures[] = {
      {{0x05}, false, "short reply"},
      {{}, false, "short reply"},
      {{0x04, 0x00}, false, "unexpected protocol version 0x04"},
      {{0x05, 0x02}, false, "proxy requires a user name and password"},
      {{0x05, 0xff}, false, "proxy requires authentication"},
      {{0x05, 0xff}, true, "no acceptable authentication method"},
      {{0x05, 0x01}, true, "proxy chose an authentication method we did not offer (0x01)"},
  };
  for (const auto& c : failures) {
    auto method = ParseSocks5MethodChoice(c.reply, c.offeredPassword);
    ASSERT_FALSE(method) << c.error;
    EXPECT_EQ(method.error().Text(), c.error);
  }
}

TEST(Socks5, PasswordAuthentication) {
  auto request = EncodeSocks5PasswordAuth("ha", "s3cret");
  ASSERT_TRUE(request);
  EXPECT_THAT(*request, ElementsAre(0x01, 2, 'h', 'a', 6, 's', '3', 'c', 'r', 'e', 't'));
  EXPECT_TRUE(EncodeSocks5PasswordAuth(std::string(255, 'u'), std::string(255, 'p')));

  const std::string tooLong(256, 'x');
  for (auto bad : {EncodeSocks5PasswordAuth("", "pw"), EncodeSocks5PasswordAuth(tooLong, "pw"),
                   EncodeSocks5PasswordAuth("ha", tooLong)}) {
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Text(), Not(HasSubstr("pw")));
    EXPECT_THAT(bad.error().Text(), Not(HasSubstr("xxx")));
  }

  const std::uint8_t ok[] = {0x01, 0x00};
  const std::uint8_t refused[] = {0x01, 0x01};
  const std::uint8_t wrongVersion[] = {0x05, 0x00};
  EXPECT_FALSE(ParseSocks5PasswordAuthReply(ok));
  EXPECT_EQ(ParseSocks5PasswordAuthReply(refused)->Text(), "user name and password rejected");
  EXPECT_EQ(ParseSocks5PasswordAuthReply(wrongVersion)->Text(), "unexpected protocol version 0x05");
  EXPECT_EQ(ParseSocks5PasswordAuthReply(std::span(ok, 1))->Text(), "short reply");
}

TEST(Socks5, ConnectRequestSendsAddressesAsAddressesAndNamesAsNames) {
  struct Case {
    std::string_view host;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"127.0.0.1", {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x07, 0x5b}},
      {"::1", {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x07, 0x5b}},
      {"localhost",
       {0x05, 0x01, 0x00, 0x03, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x07, 0x5b}},
  };
  for (const auto& c : cases) {
    auto request = EncodeSocks5Connect(c.host, 1883);
    ASSERT_TRUE(request) << c.host;
    EXPECT_THAT(*request, ElementsAreArray(c.want)) << c.host;
  }
  EXPECT_TRUE(EncodeSocks5Connect(std::string(255, 'a'), 1));
  EXPECT_EQ(EncodeSocks5Connect(std::string(256, 'a'), 1).error().Text(),
            "host name longer than 255 bytes");
  EXPECT_FALSE(EncodeSocks5Connect("", 1));
}

TEST(Socks5, ConnectReplyHeadGivesTheWholeLength) {
  struct Case {
    std::vector<std::uint8_t> head;
    std::size_t size;
  };
  const Case cases[] = {
      {{0x05, 0x00, 0x00, 0x01, 127}, 10}, {{0x05, 0x00, 0x00, 0x04, 0}, 22},
      {{0x05, 0x00, 0x00, 0x03, 9}, 16},   {{0x05, 0x00, 0x00, 0x03, 0}, 7},
      {{0x05, 0x00, 0x07, 0x01, 0}, 10},  // reserved byte ignored
  };
  for (const auto& c : cases) {
    auto size = ParseSocks5ConnectReplyHead(c.head);
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(*size, c.size);
  }
}

TEST(Socks5, ConnectReplyFailuresSayWhy) {
  struct Case {
    std::vector<std::uint8_t> head;
    std::string_view error;
  };
  const Case cases[] = {
      {{0x05, 0x00, 0x00, 0x01}, "short reply"},
      {{0x04, 0x5a, 0x00, 0x01, 0}, "unexpected protocol version 0x04"},
      {{0x05, 0x01, 0x00, 0x01, 0}, "general SOCKS server failure"},
      {{0x05, 0x02, 0x00, 0x01, 0}, "connection not allowed by ruleset"},
      {{0x05, 0x04, 0x00, 0x01, 0}, "host unreachable"},
      {{0x05, 0x05, 0x00, 0x01, 0}, "connection refused"},
      {{0x05, 0x08, 0x00, 0x01, 0}, "address type not supported"},
      {{0x05, 0x42, 0x00, 0x01, 0}, "unknown reply code 0x42"},
      {{0x05, 0x00, 0x00, 0x02, 0}, "unknown address type 0x02 in reply"},
  };
  for (const auto& c : cases) {
    auto size = ParseSocks5ConnectReplyHead(c.head);
    ASSERT_FALSE(size) << c.error;
    EXPECT_EQ(size.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
