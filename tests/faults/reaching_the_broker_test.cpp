// How the built service reaches its broker when the way there is not
// straight: a name with an address that never answers, name servers that
// never answer, a URL without a port, address ranges in no_proxy, and a
// process out of descriptors.
//
// The name service cases give the service a /etc/hosts (and resolv.conf,
// nsswitch.conf) of its own in a private mount namespace, and the default
// port case a private network namespace where port 1883 is ours: both need
// root and are skipped without it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "support/loopback.hpp"
#include "support/microsocks.hpp"
#include "support/mosquitto.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/run_command.hpp"
#include "support/silent_listener.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// `argv` run by sh in new namespaces (unshare's flags), after the shell
// commands `setup`. Exec keeps the service's pid the one the test started.
std::vector<std::string> inNamespaces(const std::vector<std::string>& unshareFlags,
                                      const std::string& setup,
                                      const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"unshare"};
  command.insert(command.end(), unshareFlags.begin(), unshareFlags.end());
  command.insert(command.end(), {"--", "sh", "-c", "set -e\n" + setup + "\nexec \"$@\"", "sh"});
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// Why the namespaces cannot be made here, if they cannot.
std::optional<std::string> namespacesUnavailable(const std::vector<std::string>& unshareFlags) {
  if (::geteuid() != 0) return "needs root for private mount and network namespaces";
  testing::TempDir dir;
  std::vector<std::string> probe = {"unshare"};
  probe.insert(probe.end(), unshareFlags.begin(), unshareFlags.end());
  probe.insert(probe.end(),
               {"--", "mount", "--bind", dir.Write("hosts", "").string(), "/etc/hosts"});
  if (auto error = testing::RunCommand(probe, dir.Path() / "probe.log")) {
    return "cannot make private namespaces here: " + error->Text();
  }
  return std::nullopt;
}

// Files of the name service as the service will see them, bind-mounted over
// the system's in its own mount namespace.
struct NameService {
  std::string hosts;
  std::string resolvConf = "";
  std::string nsswitch = "hosts: files dns\n";

  std::string MountCommands(const testing::TempDir& dir) const {
    std::string commands = bind(dir.Write("hosts", hosts), "/etc/hosts") +
                           bind(dir.Write("nsswitch.conf", nsswitch), "/etc/nsswitch.conf");
    if (!resolvConf.empty()) {
      commands += bind(dir.Write("resolv.conf", resolvConf), "/etc/resolv.conf");
    }
    return commands;
  }

 private:
  static std::string bind(const std::filesystem::path& file, const std::string& over) {
    return "mount --bind '" + file.string() + "' " + over + "\n";
  }
};

// A name server on 127.53.0.1 that takes every query and answers none: its
// socket stays open, so no "port unreachable" tells the resolver to give up.
struct SilentNameServer {
  SilentNameServer() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.53.0.1", &address.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~SilentNameServer() {
    if (fd >= 0) ::close(fd);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  int fd;
};

class ReachingTheBroker : public ServiceFixture {
 protected:
  testing::TempDir dir_;
};

// The name's first address (IPv6) drops every SYN, as a broken IPv6 path
// does; its second is the broker. Tried one after the other, the first would
// hold every attempt for the whole 10 s connect timeout.
TEST_F(ReachingTheBroker, ANameWhoseFirstAddressNeverAnswers) {
  if (auto why = namespacesUnavailable({"--mount"})) GTEST_SKIP() << *why;
  ASSERT_TRUE(StartBroker());
  auto silent = testing::SilentListener::Start("::1", broker_->Port());
  if (!silent) GTEST_SKIP() << "no IPv6 loopback here: " << silent.error().Text();

  const NameService names{.hosts = "::1 brokerhost\n127.0.0.1 brokerhost\n"};
  const auto start = Clock::now();
  testing::Subprocess& run =
      Start(inNamespaces({"--mount"}, names.MountCommands(dir_),
                         ServiceArgs("mqtt://brokerhost:" + std::to_string(broker_->Port()),
                                     pty_.SlavePath(), kDevice)));
  ASSERT_TRUE(Connects(run, 5s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_THAT(run.Stderr(), Not(HasSubstr(kConnectionError)));
  ExpectStopsCleanly(run);
}

// The same name through a socks5:// proxy, which is handed our addresses:
// the proxy refuses the first (nothing listens on ::1), so each address needs
// a proxy connection of its own until the broker's answers.
TEST_F(ReachingTheBroker, ThroughASocks5ProxyANameWhoseFirstAddressIsDead) {
  if (auto why = namespacesUnavailable({"--mount"})) GTEST_SKIP() << *why;
  ASSERT_TRUE(StartBroker());
  auto proxy = testing::Microsocks::Start();
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const NameService names{.hosts = "::1 brokerhost\n127.0.0.1 brokerhost\n"};
  const auto startService = [&](const testing::PseudoTerminal& pty, std::uint16_t port) {
    return testing::Subprocess(
        inNamespaces(
            {"--mount"}, names.MountCommands(dir_),
            ServiceArgs("mqtt://brokerhost:" + std::to_string(port), pty.SlavePath(), kDevice)),
        {{"all_proxy", "socks5://127.0.0.1:" + std::to_string(proxy->Port())},
         {"ALL_PROXY", ""},
         {"no_proxy", ""},
         {"NO_PROXY", ""}});
  };
  {
    SCOPED_TRACE("the broker on the second address: connects and publishes");
    const std::string broker = std::to_string(broker_->Port());
    testing::Subprocess run = startService(pty_, broker_->Port());
    ASSERT_TRUE(Connects(run));
    const Values values(1);
    ASSERT_TRUE(pty_.Write(values.Frame()));
    EXPECT_TRUE(WaitForRetained(broker_->Port(), {{ServiceTopics(kDevice).power, values.power}}))
        << run.Stderr();
    EXPECT_THAT(run.Stderr(), Not(HasSubstr(kConnectionError)));
    EXPECT_THAT(proxy->Log(), HasSubstr("connected to 127.0.0.1:" + broker));
    ExpectStopsCleanly(run);
  }
  {
    SCOPED_TRACE("no broker at all: the error names what the proxy said of each address");
    const testing::PseudoTerminal pty;
    const std::uint16_t dead = testing::FreeLoopbackPort();
    const std::string proxyAt = "socks5 proxy 127.0.0.1:" + std::to_string(proxy->Port());
    testing::Subprocess run = startService(pty, dead);
    ASSERT_TRUE(run.WaitForStderrText(kConnectionError, 10s)) << run.Stderr();
    EXPECT_THAT(run.Stderr(),
                HasSubstr(proxyAt + ": CONNECT [::1]:" + std::to_string(dead) +
                          ": connection refused; " + proxyAt +
                          ": CONNECT 127.0.0.1:" + std::to_string(dead) + ": connection refused"));
    ExpectStopsCleanly(run);
  }
}

// Name servers that take every query and answer none: the lookup counts
// inside the connect timeout, and a stop during it is not held by it. The
// resolver would wait 30 s; the service must neither wait for it nor crash
// at exit while its lookup thread is still blocked.
TEST_F(ReachingTheBroker, NameServersThatNeverAnswer) {
  if (auto why = namespacesUnavailable({"--mount"})) GTEST_SKIP() << *why;
  const SilentNameServer nameServer;
  if (nameServer.fd < 0) GTEST_SKIP() << "cannot take 127.53.0.1 port 53 for a silent name server";

  const NameService names{.hosts = "127.0.0.1 localhost\n",
                          .resolvConf = "nameserver 127.53.0.1\noptions timeout:30 attempts:1\n"};
  // One line each: a pseudo-terminal serves one service run. What an earlier
  // run asked the name server (A and AAAA queries alike) is read away first.
  const auto startService = [&](const testing::PseudoTerminal& pty) {
    std::array<char, 512> discard{};
    while (::recv(nameServer.fd, discard.data(), discard.size(), MSG_DONTWAIT) >= 0) {
    }
    return testing::Subprocess(
        inNamespaces({"--mount"}, names.MountCommands(dir_),
                     ServiceArgs("mqtt://broker.wattlark.test:1883", pty.SlavePath(), kDevice)));
  };
  const auto awaitQuery = [&](testing::Subprocess& run) {
    pollfd query{.fd = nameServer.fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&query, 1, 10'000), 1) << "no query reached the name server\n" << run.Stderr();
  };

  {
    SCOPED_TRACE("the attempt ends at its 10 s connect timeout, not the resolver's 30 s");
    const testing::PseudoTerminal pty;
    testing::Subprocess run = startService(pty);
    awaitQuery(run);
    EXPECT_TRUE(
        run.WaitForStderrText("failed to connect to mqtt://broker.wattlark.test:1883: "
                              "lookup broker.wattlark.test: i/o timeout",
                              15s))
        << run.Stderr();
    ExpectStopsCleanly(run);
  }
  {
    SCOPED_TRACE("a stop does not wait for the lookup: well before the connect timeout");
    const testing::PseudoTerminal pty;
    testing::Subprocess run = startService(pty);
    awaitQuery(run);
    run.Signal(SIGTERM);
    const auto status = run.Wait(5s);
    ASSERT_TRUE(status) << "the stop waited for the lookup\n" << run.Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();
    EXPECT_THAT(run.Stderr(), Not(HasSubstr(kConnectionError)));
  }
}

// No port in the URL: the standard one. Port 1883 is taken for sure only in a
// network of our own, where the broker and the service run side by side.
TEST_F(ReachingTheBroker, AUrlWithoutAPortUsesTheStandardOne) {
  if (auto why = namespacesUnavailable({"--mount", "--net"})) GTEST_SKIP() << *why;
  const auto config =
      dir_.Write("mosquitto.conf", "listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n");
  const std::string brokerLog = dir_.Path("mosquitto.log");
  const std::string brokerPid = dir_.Path("mosquitto.pid");
  const NameService names{.hosts = "127.0.0.1 localhost\n::1 localhost\n"};
  // The broker dies with the service (its parent, once sh has become it); the
  // service starts once the broker accepts, so that its first attempt counts.
  const std::string setup = "ip link set lo up\n" + names.MountCommands(dir_) +
                            "setpriv --pdeathsig KILL mosquitto -c '" + config.string() + "' >'" +
                            brokerLog + "' 2>&1 &\necho $! >'" + brokerPid +
                            "'\ni=0\nuntil grep -q 'running' '" + brokerLog +
                            "'; do i=$((i+1)); [ $i -lt 500 ] || exit 1; sleep 0.01; done";
  testing::Subprocess& run = Start(inNamespaces(
      {"--mount", "--net"}, setup, ServiceArgs("mqtt://localhost", pty_.SlavePath(), kDevice)));
  EXPECT_TRUE(run.WaitForStderrText(kEstablished, 15s))
      << run.Stderr() << testing::ReadFileText(brokerLog);
  EXPECT_THAT(run.Stderr(), Not(HasSubstr(kConnectionError)));
  ExpectStopsCleanly(run);
  const std::string pid = testing::ReadFileText(brokerPid);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// no_proxy ranges send a broker given by its address past all_proxy; a range
// that does not hold it leaves the proxy in use.
TEST_F(ReachingTheBroker, NoProxyAddressRanges) {
  ASSERT_TRUE(StartBroker());
  const std::string throughProxy = "connected to 127.0.0.1:" + std::to_string(broker_->Port());
  struct Case {
    std::string noProxy;
    bool direct;
  };
  for (const Case& c : {Case{"127.0.0.0/8", true}, Case{"192.168.0.0/16, fd00::/8", false}}) {
    SCOPED_TRACE(c.noProxy);
    auto proxy = testing::Microsocks::Start();
    ASSERT_TRUE(proxy) << proxy.error().Text();
    testing::PseudoTerminal pty;  // one service run each
    ASSERT_TRUE(pty.Ok());
    testing::Subprocess run(ServiceArgs(BrokerUrl(), pty.SlavePath(), kDevice),
                            {{"all_proxy", "socks5://127.0.0.1:" + std::to_string(proxy->Port())},
                             {"ALL_PROXY", ""},
                             {"no_proxy", c.noProxy},
                             {"NO_PROXY", ""}});
    ASSERT_TRUE(Connects(run));
    ExpectStopsCleanly(run);
    if (c.direct) {
      EXPECT_THAT(proxy->Log(), Not(HasSubstr(throughProxy)));
    } else {
      EXPECT_THAT(proxy->Log(), HasSubstr(throughProxy));
    }
  }
}

// The lowest descriptor number the process has free.
std::optional<int> lowestFreeDescriptor(pid_t pid) {
  std::set<int> taken;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    taken.insert(std::stoi(fd.path().filename().string()));
  }
  if (ec) return std::nullopt;
  int lowest = 0;
  while (taken.contains(lowest))
    ++lowest;
  return lowest;
}

// Out of descriptors while running, an attempt must say so rather than
// "operation canceled".
TEST_F(ReachingTheBroker, RunningOutOfDescriptorsIsNamed) {
  testing::Subprocess& run = StartService(MqttUrl(testing::FreeLoopbackPort()));
  ASSERT_TRUE(run.WaitForStderrText(kConnectionError, 10s)) << run.Stderr();
  // Once a frame has gone through, the start is over and every descriptor it
  // needs is open.
  const Values values(1);
  ASSERT_TRUE(pty_.Write(values.Frame()));
  ASSERT_TRUE(run.WaitForStderr(AllOf(values.Updates()), 10s)) << run.Stderr();
  const auto lowest = lowestFreeDescriptor(run.Pid());
  ASSERT_TRUE(lowest);
  rlimit saved{};
  ASSERT_EQ(::prlimit(run.Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(*lowest);
  ASSERT_EQ(::prlimit(run.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // The next attempt comes after the 10 s retry delay.
  const bool failedAgain = run.WaitForStderr(AtLeast(kConnectionError, 2), 15s);
  ::prlimit(run.Pid(), RLIMIT_NOFILE, &saved, nullptr);
  ASSERT_TRUE(failedAgain) << run.Stderr();
  const std::string second = run.Stderr().substr(run.Stderr().rfind(kConnectionError));
  EXPECT_THAT(second, HasSubstr(": too many open files")) << run.Stderr();
  ExpectStopsCleanly(run);
}

}  // namespace
}  // namespace wattlark::faults
