#include "mqtt/client/transport/proxy_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "mqtt/client/transport/no_proxy.hpp"
#include "mqtt/client/transport/proxy_route.hpp"

namespace wattlark::mqtt::client::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

EnvLookup fakeEnvironment(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxySettings, LowerCaseFirstThenUpperCaseAndEmptyMeansUnset) {
  auto settings = ProxySettingsFromEnvironment(fakeEnvironment({
      {"all_proxy", "socks5://lower:1080"},
      {"ALL_PROXY", "socks5://upper:1080"},
      {"http_proxy", ""},
      {"HTTP_PROXY", "http://upper:3128"},
      {"HTTPS_PROXY", "http://secure:3128"},
      {"NO_PROXY", "localhost"},
  }));
  EXPECT_EQ(settings.allProxy, "socks5://lower:1080");
  EXPECT_EQ(settings.httpProxy, "http://upper:3128");
  EXPECT_EQ(settings.httpsProxy, "http://secure:3128");
  EXPECT_EQ(settings.noProxy, "localhost");

  auto none = ProxySettingsFromEnvironment(fakeEnvironment({}));
  EXPECT_TRUE(none.allProxy.empty() && none.httpProxy.empty() && none.httpsProxy.empty() &&
              none.noProxy.empty());
}

TEST(NoProxy, MatchesNamesDomainsAddressesAndPorts) {
  struct Case {
    std::string_view list, host;
    std::uint16_t port;
    bool direct;
  };
  const Case cases[] = {
      {"", "broker", 1883, false},
      {"*", "anything.example", 1883, true},
      {"broker", "broker", 1883, true},
      {"broker", "BROKER.", 1883, true},
      {"Broker", "broker", 1883, true},
      {"broker", "mybroker", 1883, false},
      {"example.com", "example.com", 1, true},
      {"example.com", "mqtt.example.com", 1, true},
      {".example.com", "example.com", 1, true},
      {".example.com", "mqtt.example.com", 1, true},
      {"*.example.com", "mqtt.example.com", 1, true},
      {"example.com", "badexample.com", 1, false},
      {"example.com", "example.com.evil", 1, false},
      {"other, example.com ", "a.example.com", 1, true},
      {",,", "broker", 1, false},
      {"127.0.0.1", "127.0.0.1", 1883, true},
      {"127.0.0.1", "127.0.0.2", 1883, false},
      {"127.0.0.1", "localhost", 1883, false},  // no name lookup, no loopback exception
      {"::1", "::1", 1883, true},
      {"[::1]", "::1", 1883, true},
      {"0:0::1", "::1", 1883, true},
      {"[::1]:1883", "::1", 1883, true},
      {"[::1]:1883", "::1", 8883, false},
      {"broker:1883", "broker", 1883, true},
      {"broker:1883", "broker", 8883, false},
      {"127.0.0.1:8883", "127.0.0.1", 1883, false},
      {"broker:http", "broker", 80, false},
      {"[::1", "::1", 1883, false},
      // Address ranges match hosts written as addresses in them, never names.
      {"127.0.0.0/8", "127.1.2.3", 1883, true},
      {"192.168.0.0/16", "192.168.255.1", 1883, true},
      {"192.168.0.0/16", "192.169.0.1", 1883, false},
      {"10.0.0.0/8", "localhost", 1883, false},
      {"10.1.2.3/8", "10.200.0.1", 1883, true},  // host bits in the entry do not matter
      {"10.0.0.0/0", "203.0.113.9", 1883, true},
      {"10.0.0.7/32", "10.0.0.7", 1883, true},
      {"10.0.0.7/32", "10.0.0.8", 1883, false},
      {"172.16.0.0/12", "172.31.255.255", 1883, true},
      {"172.16.0.0/12", "172.32.0.0", 1883, false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", 1883, true},
      {"127.0.0.0/8", "::1", 1883, false},
      {"fd00::/8", "fd12:3456::1", 1883, true},
      {"fd00::/8", "[fd12:3456::1]", 1883, true},
      {"[fd00::]/8", "fd12::1", 1883, true},
      {"fd00::/8", "fe80::1", 1883, false},
      {"::/0", "10.0.0.1", 1883, false},
      {"2001:db8::/33", "2001:db8:7fff::1", 1883, true},
      {"2001:db8::/33", "2001:db8:8000::1", 1883, false},
      {"10.0.0.0/33", "10.0.0.1", 1883, false},  // no such range: the entry is ignored
      {"10.0.0.0/", "10.0.0.1", 1883, false},
      {"10.0.0.0/x", "10.0.0.1", 1883, false},
      {"broker/8", "broker", 1883, false},
      {"other, 10.0.0.0/8", "10.9.9.9", 1883, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassesProxy(c.list, c.host, c.port), c.direct)
        << "no_proxy=\"" << c.list << "\" host=" << c.host << " port=" << c.port;
  }
}

TEST(ProxyRoute, EachTransportUsesItsOwnVariable) {
  const ProxySettings settings{
      .allProxy = "socks5h://user:p%40ss@socks.example",
      .httpProxy = "web.example:3128",
      .httpsProxy = "http://secure.example",
      .noProxy = "direct.example",
  };

  auto tcp = RouteFor(settings, TransportKind::kTcp, "broker", 1883);
  ASSERT_TRUE(tcp) << tcp.error().Text();
  EXPECT_EQ(tcp->via, ProxyRoute::Via::kSocks5);
  EXPECT_EQ(tcp->Address(), "socks.example:1080");
  EXPECT_TRUE(tcp->proxyResolves);
  ASSERT_TRUE(tcp->credentials);
  EXPECT_EQ(tcp->credentials->user, "user");
  EXPECT_EQ(tcp->credentials->password, "p@ss");

  auto tls = RouteFor(settings, TransportKind::kTls, "broker", 8883);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->via, ProxyRoute::Via::kSocks5);

  auto ws = RouteFor(settings, TransportKind::kWebSocket, "broker", 80);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(ws->via, ProxyRoute::Via::kHttpConnect);
  EXPECT_EQ(ws->Address(), "web.example:3128");
  EXPECT_FALSE(ws->credentials);

  auto wss = RouteFor(settings, TransportKind::kWebSocketTls, "broker", 443);
  ASSERT_TRUE(wss);
  EXPECT_EQ(wss->Address(), "secure.example:80");

  for (auto kind : {TransportKind::kTcp, TransportKind::kTls, TransportKind::kWebSocket,
                    TransportKind::kWebSocketTls}) {
    auto direct = RouteFor(settings, kind, "mqtt.direct.example", 1883);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->via, ProxyRoute::Via::kDirect);
  }
  auto unset = RouteFor(ProxySettings{}, TransportKind::kTcp, "broker", 1883);
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->via, ProxyRoute::Via::kDirect);

  auto plainSocks = RouteFor({.allProxy = "SOCKS5://[::1]:9050"}, TransportKind::kTcp, "b", 1);
  ASSERT_TRUE(plainSocks);
  EXPECT_FALSE(plainSocks->proxyResolves);
  EXPECT_EQ(plainSocks->Address(), "[::1]:9050");
}

TEST(ProxyRoute, UnusableProxiesFailWithoutShowingTheValue) {
  struct Case {
    ProxySettings settings;
    TransportKind kind;
    std::string_view error;
  };
  const Case cases[] = {
      {{.allProxy = "http://user:secret@proxy:3128"},
       TransportKind::kTcp,
       "all_proxy: unsupported proxy scheme \"http\" (want socks5 or socks5h)"},
      {{.allProxy = "proxy:1080"},
       TransportKind::kTls,
       "all_proxy: unsupported proxy scheme \"proxy\" (want socks5 or socks5h)"},
      {{.allProxy = "socks5://user:secret@proxy:99999"},
       TransportKind::kTcp,
       "all_proxy: invalid proxy port"},
      {{.allProxy = "socks5://user:sec ret@proxy"},
       TransportKind::kTcp,
       "all_proxy: invalid proxy url"},
      {{.allProxy = "socks5://user:secret@:1080"},
       TransportKind::kTcp,
       "all_proxy: missing proxy host"},
      {{.httpProxy = "https://user:secret@proxy"},
       TransportKind::kWebSocket,
       "http_proxy: unsupported proxy scheme \"https\" (want http)"},
      {{.httpsProxy = "socks5://user:secret@proxy"},
       TransportKind::kWebSocketTls,
       "https_proxy: unsupported proxy scheme \"socks5\" (want http)"},
  };
  for (const auto& c : cases) {
    auto route = RouteFor(c.settings, c.kind, "broker", 1883);
    ASSERT_FALSE(route) << c.error;
    EXPECT_EQ(route.error().Text(), c.error);
    EXPECT_THAT(route.error().Text(), Not(HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client::transport
