#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace wattlark::platform {
namespace {

TEST(Url, ParsesTheBrokerForms) {
  struct Case {
    std::string_view in, scheme, host, port, user;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1883", "mqtt", "127.0.0.1", "1883", ""},
      {"MQTTS://broker.example:8883", "MQTTS", "broker.example", "8883", ""},
      {"ws://[::1]:9001/mqtt", "ws", "::1", "9001", ""},
      {"tcp://ha:secret@homeassistant.local:1883", "tcp", "homeassistant.local", "1883", "ha"},
      {"mqtt://localhost", "mqtt", "localhost", "", ""},
  };
  for (const auto& c : cases) {
    auto url = Url::Parse(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error().Text();
    EXPECT_EQ(url->Scheme(), c.scheme);
    EXPECT_EQ(url->Host(), c.host);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->User(), c.user);
    EXPECT_EQ(url->String(), c.in);
  }
}

TEST(Url, RedactedNeverShowsThePassword) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"mqtt://user:s3cr%40t@host:1883", "mqtt://user:xxxxx@host:1883"},
      {"mqtt://user@host:1883", "mqtt://user@host:1883"},
      {"mqtt://:pw@host:1883", "mqtt://:xxxxx@host:1883"},
      {"mqtt://host:1883", "mqtt://host:1883"},
  };
  for (const auto& c : cases) {
    auto url = Url::Parse(c.in);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->Redacted(), c.want);
  }
  EXPECT_EQ(Url::Parse("mqtt://user:s3cr%40t@host:1883")->Password(), "s3cr@t");
}

TEST(Url, RejectsMalformedTextNamingIt) {
  for (std::string_view bad : {"mqtt://host:1883/%zz", "mqtt://a b:1883", "mqtt://[::1:1883"}) {
    auto url = Url::Parse(bad);
    ASSERT_FALSE(url) << bad;
    EXPECT_EQ(url.error().Text().rfind("parse \"" + std::string(bad) + "\": ", 0), 0u)
        << url.error().Text();
  }
}

// The error is logged as "mqtt url error": what reads as a password is masked,
// the rest is shown as it was written.
TEST(Url, RejectedTextNeverShowsThePassword) {
  struct Case {
    std::string_view in, shown;
  };
  const Case cases[] = {
      {"mqtt://user:hunter22@host:1883/ x", "mqtt://user:xxxxx@host:1883/ x"},
      {"tcp://ha:let me in@ha.local", "tcp://ha:xxxxx@ha.local"},
      {"mqtt://u:p@ss:w0rd@host:1883/%zz", "mqtt://u:xxxxx@host:1883/%zz"},
      {"user:hunter22@host:1883 x", "user:xxxxx@host:1883 x"},
      {"mqtt://user@host/%zz", "mqtt://user@host/%zz"},
  };
  for (const auto& c : cases) {
    auto url = Url::Parse(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error().Text().rfind("parse \"" + std::string(c.shown) + "\": ", 0), 0u)
        << url.error().Text();
  }
}

// A port is digits only. Boost.URL alone would read "host:1x" as the port 1
// and the path "x", and "host:port" as no port and the path "port".
TEST(Url, RejectsAPortThatIsNotANumber) {
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {"mqtt://host:port", R"(parse "mqtt://host:port": the port is not a number)"},
      {"mqtt://host:1x", R"(parse "mqtt://host:1x": the port is not a number)"},
      {"mqtt://host:-1", R"(parse "mqtt://host:-1": the port is not a number)"},
      {"ws://host:80x/mqtt", R"(parse "ws://host:80x/mqtt": the port is not a number)"},
      {"mqtt://[::1]:x", R"(parse "mqtt://[::1]:x": the port is not a number)"},
      {"mqtt://host:1883:1", R"(parse "mqtt://host:1883:1": the port is not a number)"},
      {"mqtt://[::1]x", R"(parse "mqtt://[::1]x": unexpected text after the host)"},
      {"//host:1x", R"(parse "//host:1x": the port is not a number)"},
      // A bare "@" in a password: the rest of it must not show either.
      {"mqtt://u:p@ss:w0rd@host:1883",
       R"(parse "mqtt://u:xxxxx@host:1883": the port is not a number)"},
      {"mqtt://u:p@ss@host:1883",
       R"(parse "mqtt://u:xxxxx@host:1883": unexpected text after the host)"},
  };
  for (const auto& c : cases) {
    auto url = Url::Parse(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error().Text(), c.error);
  }
  // What stays as it was: no port, an empty port, any digits, a relative reference.
  for (std::string_view good :
       {"mqtt://host", "mqtt://host:", "mqtt://host:0", "mqtt://host:99999/", "ws://h:1/x?y#z",
        "localhost:1883", "mqtt://host?x"}) {
    EXPECT_TRUE(Url::Parse(good)) << good;
  }
}

}  // namespace
}  // namespace wattlark::platform
