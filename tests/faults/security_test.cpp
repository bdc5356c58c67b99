// Secrets and hostile input on the built service: no password ever shows,
// and a hostile device id neither breaks the log nor the broker connection.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faults/service.hpp"
#include "support/json_reader.hpp"
#include "support/login.hpp"
#include "support/microsocks.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/tinyproxy.hpp"

namespace wattlark::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A program that prints its first argument and the named variable.
void runLeaking(const std::string& argument, const std::string& variable,
                const std::string& value) {
  testing::Subprocess run(
      {"/bin/sh", "-c", "echo \"$1\" \"$" + variable + "\" >&2", "sh", argument},
      {{variable, value}});
  (void)run.Wait(5s);
}

TEST(SecretGuard, FailsATestWhoseProgramShowsAPassword) {
  EXPECT_NONFATAL_FAILURE(runLeaking("mqtt://u:Sup3rS3cret@127.0.0.1:1", "unused", "x"),
                          "shows a password in clear");
  EXPECT_NONFATAL_FAILURE(runLeaking("-mqtt=mqtts://u:p%40ssw0rd@host:8883", "unused", "x"),
                          "shows a password in clear");
  EXPECT_NONFATAL_FAILURE(runLeaking("-verbose", "all_proxy", "socks5://p:Pr0xyS3cret@127.0.0.1"),
                          "shows a password in clear");
  EXPECT_NONFATAL_FAILURE(runLeaking("-verbose", "HTTPS_PROXY", "http://p:Pr0xyS3cret@127.0.0.1"),
                          "shows a password in clear");
}

// Logins in the broker URL and in the proxy variables, right and wrong, over
// real proxies to a real broker that asks for a login: the guard in Subprocess
// checks every run's output.
TEST(Secrets, LoginsNeverShowWhetherTheyWorkOrNot) {
  const testing::Login user{"wattlark", "Br0kerS3cret"};
  const testing::Login proxyUser{"relay", "Pr0xyS3cret"};
  using Listener = testing::MosquittoListener;
  auto broker = testing::Mosquitto::Start(
      {.listeners = {Listener{}, Listener{.protocol = Listener::Protocol::kWebSockets}},
       .users = {user}});
  ASSERT_TRUE(broker) << broker.error().Text();
  auto socks = testing::Microsocks::Start(proxyUser);
  ASSERT_TRUE(socks) << socks.error().Text();
  auto http = testing::Tinyproxy::Start({.basicAuth = proxyUser});
  ASSERT_TRUE(http) << http.error().Text();

  const std::string host = "@127.0.0.1:";
  const std::string mqtt = "mqtt://wattlark:Br0kerS3cret" + host + std::to_string(broker->Port());
  const std::string ws =
      "ws://wattlark:Br0kerS3cret" + host + std::to_string(broker->Port(1)) + "/mqtt";
  const std::string socksProxy =
      "socks5://relay:Pr0xyS3cret" + host + std::to_string(socks->Port());
  const std::string httpProxy = "http://relay:Pr0xyS3cret" + host + std::to_string(http->Port());
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> env;
    std::string outcome;  // what the service logs about its first attempt
  };
  const Case cases[] = {
      {"through SOCKS5", mqtt, {{"all_proxy", socksProxy}}, "msg=\"connection established\""},
      {"wrong broker password",
       "mqtt://wattlark:Wr0ngS3cret" + host + std::to_string(broker->Port()),
       {{"all_proxy", socksProxy}},
       "server denied connect (reason: 135)"},
      {"wrong SOCKS5 password",
       mqtt,
       {{"all_proxy", "socks5://relay:Wr0ngPr0xy" + host + std::to_string(socks->Port())}},
       "msg=\"connection error\""},
      {"through an HTTP proxy", ws, {{"http_proxy", httpProxy}}, "msg=\"connection established\""},
      {"wrong HTTP proxy password",
       ws,
       {{"http_proxy", "http://relay:Wr0ngPr0xy" + host + std::to_string(http->Port())}},
       "msg=\"connection error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["no_proxy"] = "";
    env["NO_PROXY"] = "";
    testing::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    testing::Subprocess run(ServiceArgs(c.url, pty.SlavePath(), kDevice), env);
    ASSERT_TRUE(run.WaitForStderrText(c.outcome, 10s)) << run.Stderr();
    ExpectStopsCleanly(run);
    EXPECT_THAT(run.Stderr(), HasSubstr(":xxxxx@127.0.0.1:"));
  }
}

// Device ids that carry JSON, log and topic syntax, and the longest and
// deepest ids whose topics mosquitto still takes. Every line of the log stays
// one line, the discovery document stays JSON, and no PUBLISH is one the
// broker would drop the connection for. (An id that cannot form a topic at
// all stops the start: EntryPoint.DeviceIdThatCannotFormAnMqttTopicStopsTheStart.)
TEST(HostileDeviceId, BreaksNeitherTheLogNorTheDocumentNorTheConnection) {
  struct Case {
    std::string name;
    std::string id;
  };
  std::string deepest = "a";
  for (int i = 0; i < 197; ++i)
    deepest += "/a";  // 200 "/" in every topic: mosquitto's limit
  const Case cases[] = {
      {"quotes and backslash", R"(a"b\"c)"},
      {"markup", "<script>&amp;"},
      {"topic levels", "kitchen/meter"},
      {"spaces and equals", "a b=c"},
      {"as many levels as mosquitto takes", deepest},
      {"second discovery topic of 65,535 bytes", std::string(65'535 - 34, 'a')},
  };
  testing::TempDir dir;
  const std::string capture =
      dir.Write("capture.tic", BaseContractFrame("012345678", "002", "00450") +
                                   BaseContractFrame("012345679", "003", "00460"))
          .string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = testing::Mosquitto::Start();
    ASSERT_TRUE(broker) << broker.error().Text();
    testing::Subprocess run(ServiceArgs(MqttUrl(broker->Port()), capture, c.id));
    const auto status = run.Wait(30s);
    ASSERT_TRUE(status) << run.Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();

    const std::string err = run.Stderr();
    std::istringstream log(err);
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(line.starts_with("time=")) << "a broken line: " << line;
    }
    EXPECT_THAT(err, Not(HasSubstr("msg=\"connection lost\""))) << err;
    EXPECT_THAT(broker->Log(), Not(HasSubstr("disconnected due to"))) << broker->Log();
    EXPECT_THAT(broker->Log(), Not(HasSubstr("protocol error"))) << broker->Log();

    EXPECT_THAT(err, Not(HasSubstr("msg=\"OnConnect error\""))) << err;
    EXPECT_THAT(err, Not(HasSubstr("msg=\"mqtt publish error\""))) << err;
    const ServiceTopics topics(c.id);
    auto retained = Retained(broker->Port(), 5);
    ASSERT_TRUE(retained) << retained.error().Text() << "\n" << err;
    EXPECT_EQ((*retained)[topics.available], "offline");
    EXPECT_EQ((*retained)[topics.power], "00460");
    const std::string& document = (*retained)[topics.discovery];
    EXPECT_THAT(document, StartsWith("{\"availability_topic\":"));
    const auto json = testing::ReadJson(document, /*compact=*/false);
    EXPECT_TRUE(json.ok) << json.error << "\n" << document;
  }
}

}  // namespace
}  // namespace wattlark::faults
