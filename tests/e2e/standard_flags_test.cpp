// The standard flags and the configuration file, on the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/service.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace wattlark {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs the built binary with chosen arguments and configuration files, and checks its exit status
// and what it writes to stderr. The tests start it through one helper, which turns a finished run
// into a status and a text. Together they pin an order: the command line is parsed first, then the
// configuration file is read, and only then do help, version and legal act. This usage text is
// compared byte for byte, so its tabs and line breaks count.
const std::string kUsage = std::string("Usage of ") + WATTLARK_BINARY + R"(:
  -config string
    	File path to configuration.
  -device-id string
    	optional unique identifier for the device
  -h	Show this help message and exit. (shorthand)
  -help
    	Show this help message and exit.
  -legal
    	Show legal notices and exit.
  -mqtt string
    	url to MQTT broker to write to (default "mqtt://127.0.0.1:1883")
  -tty string
    	path to TTY device to read from (default "/dev/ttyUSB0")
  -v	Show version details and exit. (shorthand)
  -verbose
    	increase logging verbosity
  -version
    	Show version details and exit.
)";

// A status of -1 matches none of the codes expected here (0, 1 and 2), so a run without a normal
// exit fails its test.
struct Outcome {
  int status = -1;
  std::string err;
};

// Waits up to 10 s for the process to end by itself. A timeout or a death by signal gives the
// default Outcome, without the stderr collected so far.
Outcome RunWattlark(std::vector<std::string> flags) {
  testing::Subprocess run(testing::WattlarkCommand(std::move(flags)));
  const auto status = run.Wait(10s);
  if (!status || !status->exited) return {};
  return {status->code, run.Stderr()};
}

TEST(StandardFlags, HelpVersionAndLegalPrintAndExitZeroInPriorityOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Help wins over version, and version over legal. One dash or two are the same, and -help=false
  // does not cancel a later -h.
  const Case cases[] = {
      {{"-h"}, kUsage},
      {{"-help"}, kUsage},
      {{"--help", "-version", "-legal"}, kUsage},
      {{"-help=false", "-h"}, kUsage},
      {{"-v"}, "1.0.0\n"},
      {{"--version"}, "1.0.0\n"},
      {{"-version=true", "-legal"}, "1.0.0\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunWattlark(c.args);
    EXPECT_EQ(outcome.status, 0) << c.args[0];
    EXPECT_EQ(outcome.err, c.want) << c.args[0];
  }
}

TEST(StandardFlags, LegalPrintsEveryNoticeOwnNoticeFirst) {
  const Outcome outcome = RunWattlark({"-legal"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(outcome.err, StartsWith("# LICENSE.txt\n\n"));
  // The leading newline makes each header start a line of its own; the order among these four is
  // not checked.
  for (const char* header : {"\n# boost/LICENSE\n\n", "\n# gcc-runtime/LICENSE\n\n",
                             "\n# glibc/LICENSE\n\n", "\n# openssl/LICENSE\n\n"}) {
    EXPECT_THAT(outcome.err, HasSubstr(header));
  }
  // Words from a licence's body, since the headers alone would also match empty notices.
  EXPECT_THAT(outcome.err, HasSubstr("Boost Software License"));
}

TEST(StandardFlags, MalformedCommandLinesExitTwoWithUsageAndReadNoFile) {
  testing::TempDir dir;
  // Would fail with "missing equals" if it were read.
  const std::string config = dir.Write("bad.conf", "verbose\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // -config stands before the faulty flag in each case, so a binary that opened the file as soon
  // as it met the flag would exit 1, not 2.
  const Case cases[] = {
      {{"-config", config, "-colour"}, "flag provided but not defined: -colour\n"},
      {{"-config", config, "-verbose=maybe"},
       "invalid boolean value \"maybe\" for -verbose: parse error\n"},
      {{"-config", config, "-tty"}, "flag needs an argument: -tty\n"},
      {{"-config", config, "---tty"}, "bad flag syntax: ---tty\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunWattlark(c.args);
    EXPECT_EQ(outcome.status, 2) << c.message;
    EXPECT_EQ(outcome.err, c.message + kUsage);
  }
}

TEST(ConfigurationFile, ErrorsAreOnePlainFatalLineWithStatusOne) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing.conf");
  const std::string noEquals = dir.Write("no-equals.conf", "# meter\ntty=/dev/ttyUSB1\nverbose\n");
  const std::string unknown = dir.Write("unknown.conf", "colour=blue\n");
  // Neither may leave the service running on its defaults.
  const std::string directory = dir.Path("");
  const std::string overlong =
      dir.Write("overlong.conf", "# meter\ntty=" + std::string(65'532, 'x') + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The cases with -help and -version show that a bad file is fatal even when the command line
  // asks only for a text.
  const Case cases[] = {
      {{"-config", missing, "-help"}, "open " + missing + ": no such file or directory"},
      {{"-config", noEquals}, "missing equals: verbose"},
      {{"-config", unknown}, "no such flag -colour"},
      {{"-config", directory}, "read " + directory + ": is a directory"},
      {{"-config", overlong, "-version"},
       "read " + overlong + ": line 2 is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunWattlark(c.args);
    EXPECT_EQ(outcome.status, 1) << c.text;
    // The pattern must match the whole of stderr, so a second line or the usage text would fail.
    // The text goes in as a regular expression: a new case with special characters needs them
    // escaped.
    EXPECT_THAT(outcome.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                                          c.text + "\n"));
  }
}

TEST(ConfigurationFile, AppliesAfterTheCommandLineWhichWinsWhenNotDefault) {
  testing::TempDir dir;
  // An empty regular file stands in for the meter: the service reaches its end and exits with 0,
  // so no signal is needed.
  const std::string capture = dir.Write("capture.tic", "");
  const std::string other = dir.Write("other.tic", "");
  // Also covers CRLF line ends, leading blanks, spaces around the equals sign and quotes around a
  // value.
  const std::string config =
      dir.Write("wattlark.conf", "# a comment\r\n  tty = \"" + capture +
                                     "\"\r\ndevice-id=from-file\nmqtt=mqtt://127.0.0.1:9\n");
  // tty from the file; device-id from the command line, which differs from its default.
  const Outcome fromFile = RunWattlark({"-config", config, "-device-id", "from-cli"});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_THAT(fromFile.err, HasSubstr("msg=configuration tty=" + capture +
                                      " mqtt=mqtt://127.0.0.1:9 deviceid=from-cli "));
  // A command-line value equal to the default counts as not given.
  const Outcome defaultGiven = RunWattlark({"-tty", "/dev/ttyUSB0", "-config", config});
  EXPECT_THAT(defaultGiven.err, HasSubstr("tty=" + capture + " "));
  // This path differs from the default, so it beats the file's tty although -config comes after
  // it.
  const Outcome cliWins = RunWattlark({"-tty", other, "-config", config});
  EXPECT_THAT(cliWins.err, HasSubstr("tty=" + other + " "));
  EXPECT_THAT(cliWins.err, Not(HasSubstr("tty=" + capture)));
}

TEST(ConfigurationFile, VersionSetInTheFileActsAtEveryStart) {
  testing::TempDir dir;
  const std::string config = dir.Write("wattlark.conf", "version=true\n");
  // The second start reads the same file again and must give the same result.
  for (int start = 0; start < 2; ++start) {
    const Outcome outcome = RunWattlark({"-config", config});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "1.0.0\n");
  }
}

}  // namespace
}  // namespace wattlark
