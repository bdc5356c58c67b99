#include "application/core/flags.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/embedded_files.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::core {
namespace {

using testing::TempDir;

using platform::FileTree;
using platform::FlagSet;
using Args = std::vector<std::string>;

constexpr FileTree::File kNotices[] = {
    {"LICENSE.txt", "our notice\n"},
    {"boost/LICENSE", "boost notice\n"},
    {"gcc-runtime/LICENSE", "runtime notice\n"},
};

constexpr std::string_view kListing =
    "Usage of wattlark:\n"
    "  -config string\n"
    "    \tFile path to configuration.\n"
    "  -device-id string\n"
    "    \toptional unique identifier for the device\n"
    "  -h\tShow this help message and exit. (shorthand)\n"
    "  -help\n"
    "    \tShow this help message and exit.\n"
    "  -legal\n"
    "    \tShow legal notices and exit.\n"
    "  -mqtt string\n"
    "    \turl to MQTT broker to write to (default \"mqtt://127.0.0.1:1883\")\n"
    "  -tty string\n"
    "    \tpath to TTY device to read from (default \"/dev/ttyUSB0\")\n"
    "  -v\tShow version details and exit. (shorthand)\n"
    "  -verbose\n"
    "    \tincrease logging verbosity\n"
    "  -version\n"
    "    \tShow version details and exit.\n";

// The program's start-up: its own flags, then the standard ones, writing to a string.
struct Program {
  explicit Program(bool withVersionAndLegal = true)
      : set("wattlark", FlagSet::ErrorHandling::kContinueOnError) {
    set.SetOutput(out);
    set.String(tty, "tty", "/dev/ttyUSB0", "path to TTY device to read from");
    set.String(mqtt, "mqtt", "mqtt://127.0.0.1:1883", "url to MQTT broker to write to");
    set.String(deviceId, "device-id", "", "optional unique identifier for the device");
    set.Bool(verbose, "verbose", false, "increase logging verbosity");
    if (withVersionAndLegal) {
      flags.Version = "1.0.0";
      flags.LegalNotices = FileTree(kNotices);
    }
  }

  // Set, then parse `args`; false when either fails.
  bool Start(const Args& args) { return !flags.Set(set) && !set.Parse(args); }

  std::ostringstream out;
  FlagSet set;
  std::string tty, mqtt, deviceId;
  bool verbose = false;
  Flags flags;
};

class FlagsTest : public ::testing::Test {
 protected:
  FlagsTest() { GTEST_FLAG_SET(death_test_style, "fast"); }

  // Runs Handle in a child process, which must end with status 0 rather than
  // return, and gives back what it wrote to the flag set's output.
  std::string HandleInChild(Program& program) {
    const std::string path = dir_.Path("output");
    EXPECT_EXIT(
        {
          std::ofstream file(path, std::ios::binary);
          program.set.SetOutput(file);
          program.flags.Handle(program.set);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    return TempDir::Read(path);
  }

  TempDir dir_;
};

TEST_F(FlagsTest, ListsEveryFlagOfTheProgram) {
  Program program;
  ASSERT_TRUE(program.Start({}));
  program.set.Usage();
  EXPECT_EQ(program.out.str(), kListing);
}

TEST_F(FlagsTest, VersionAndLegalNeedTheirFields) {
  Program program(false);
  ASSERT_TRUE(program.Start({}));
  program.set.Usage();
  EXPECT_EQ(program.out.str(),
            "Usage of wattlark:\n"
            "  -config string\n"
            "    \tFile path to configuration.\n"
            "  -device-id string\n"
            "    \toptional unique identifier for the device\n"
            "  -h\tShow this help message and exit. (shorthand)\n"
            "  -help\n"
            "    \tShow this help message and exit.\n"
            "  -mqtt string\n"
            "    \turl to MQTT broker to write to (default \"mqtt://127.0.0.1:1883\")\n"
            "  -tty string\n"
            "    \tpath to TTY device to read from (default \"/dev/ttyUSB0\")\n"
            "  -verbose\n"
            "    \tincrease logging verbosity\n");
}

TEST_F(FlagsTest, PrintsOneOfHelpVersionOrLegalAndEndsWithStatusZero) {
  const std::string legal =
      "# LICENSE.txt\n\nour notice\n\n"
      "# boost/LICENSE\n\nboost notice\n\n"
      "# gcc-runtime/LICENSE\n\nruntime notice\n\n";
  struct Case {
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {{"-h"}, std::string(kListing)},
      {{"--help"}, std::string(kListing)},
      {{"-help=false", "-h"}, std::string(kListing)},  // the last of the pair decides
      {{"-version", "-help", "-legal"}, std::string(kListing)},
      {{"-v"}, "1.0.0\n"},
      {{"--version=true"}, "1.0.0\n"},
      {{"-legal", "-version"}, "1.0.0\n"},
      {{"-legal"}, legal},
  };
  for (const Case& c : cases) {
    Program program;
    ASSERT_TRUE(program.Start(c.args));
    EXPECT_EQ(HandleInChild(program), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(program.out.str(), "");
  }
}

TEST_F(FlagsTest, HelpEndsWithTheProgramsUsageText) {
  Program program;
  program.flags.Usage = "Reads a Linky meter.";
  ASSERT_TRUE(program.Start({"-h"}));
  EXPECT_EQ(HandleInChild(program), std::string(kListing) + "Reads a Linky meter.\n");
}

TEST_F(FlagsTest, ReturnsWhenNothingIsAskedFor) {
  Program program;
  ASSERT_TRUE(program.Start({"-h", "-help=false", "-verbose"}));
  EXPECT_FALSE(program.flags.Handle(program.set));
  EXPECT_EQ(program.out.str(), "");
}

TEST_F(FlagsTest, TheConfigurationFileComesFirst) {
  // Its failure is returned before anything is printed.
  Program missing;
  const std::string path = dir_.Path("missing.conf");
  ASSERT_TRUE(missing.Start({"-help", "-config", path}));
  const std::optional<Error> error = missing.flags.Handle(missing.set);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text(), "open " + path + ": no such file or directory");
  EXPECT_EQ(missing.out.str(), "");

  // The line number is carried, not shown.
  Program malformed;
  ASSERT_TRUE(malformed.Start({"-config", dir_.Write("bad.conf", "\n\n\n\nverbose\n")}));
  const std::optional<Error> bad = malformed.flags.Handle(malformed.set);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Text(), "missing equals: verbose");

  // Its flags are set as if given on the command line.
  Program verbose;
  ASSERT_TRUE(verbose.Start({"-config", dir_.Write("verbose.conf", "verbose=true\n")}));
  EXPECT_FALSE(verbose.flags.Handle(verbose.set));
  EXPECT_TRUE(verbose.verbose);

  // And it can ask for the version, at every start.
  const std::string versionFile = dir_.Write("version.conf", "version=true\n");
  for (int start = 0; start < 2; ++start) {
    Program program;
    ASSERT_TRUE(program.Start({"-config", versionFile}));
    EXPECT_EQ(HandleInChild(program), "1.0.0\n");
  }
}

TEST_F(FlagsTest, PrintsTheEmbeddedLegalNoticesOwnNoticeFirst) {
  Program program;
  const Result<FileTree> notices = platform::EmbeddedFiles().Sub("legal-notices");
  ASSERT_TRUE(notices);
  program.flags.LegalNotices = *notices;
  ASSERT_TRUE(program.Start({"-legal"}));
  std::string want;
  for (const char* path : {"LICENSE.txt", "boost/LICENSE", "gcc-runtime/LICENSE", "glibc/LICENSE",
                           "openssl/LICENSE"}) {
    want.append("# ").append(path).append("\n\n");
    want.append(*notices->ReadFile(path)).append("\n");
  }
  EXPECT_EQ(HandleInChild(program), want);
}

}  // namespace
}  // namespace wattlark::core
