#include "application/core/flags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/embedded_files.hpp"
#include "platform/exit_request.hpp"
#include "support/temp_dir.hpp"

namespace wattlark::application::core {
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
  explicit Program(bool withVersionAndLegal = true) : set("wattlark") {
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
  bool Start(const Args& args) {
    flags.Set(set);
    return !set.Parse(args);
  }

  std::ostringstream out;
  FlagSet set;
  std::string tty, mqtt, deviceId;
  bool verbose = false;
  Flags flags;
};

class FlagsTest : public ::testing::Test {
 protected:
  // Runs Handle, which must ask to end the program with status 0, and gives
  // back what it wrote to the flag set's output.
  static std::string HandleToTheEnd(Program& program) {
    const Result<std::optional<platform::ExitRequest>> handled = program.flags.Handle(program.set);
    if (!handled) {
      ADD_FAILURE() << "Handle failed: " << handled.error().Text();
    } else if (!*handled) {
      ADD_FAILURE() << "Handle went on";
    } else {
      EXPECT_EQ((*handled)->status, 0);
    }
    return program.out.str();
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

TEST_F(FlagsTest, PrintsOneOfHelpVersionOrLegalAndAsksForStatusZero) {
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
    EXPECT_EQ(HandleToTheEnd(program), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST_F(FlagsTest, HelpEndsWithTheProgramsUsageText) {
  Program program;
  program.flags.Usage = "Reads a Linky meter.";
  ASSERT_TRUE(program.Start({"-h"}));
  EXPECT_EQ(HandleToTheEnd(program), std::string(kListing) + "Reads a Linky meter.\n");
}

TEST_F(FlagsTest, GoesOnWhenNothingIsAskedFor) {
  Program program;
  ASSERT_TRUE(program.Start({"-h", "-help=false", "-verbose"}));
  const Result<std::optional<platform::ExitRequest>> handled = program.flags.Handle(program.set);
  ASSERT_TRUE(handled);
  EXPECT_FALSE(*handled);
  EXPECT_EQ(program.out.str(), "");
}

TEST_F(FlagsTest, TheConfigurationFileComesFirst) {
  // Its failure is returned before anything is printed.
  Program missing;
  const std::string path = dir_.Path("missing.conf");
  ASSERT_TRUE(missing.Start({"-help", "-config", path}));
  const auto error = missing.flags.Handle(missing.set);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().Text(), "open " + path + ": no such file or directory");
  EXPECT_EQ(missing.out.str(), "");

  // The line number is carried, not shown.
  Program malformed;
  ASSERT_TRUE(malformed.Start({"-config", dir_.Write("bad.conf", "\n\n\n\nverbose\n")}));
  const auto bad = malformed.flags.Handle(malformed.set);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "missing equals: verbose");

  // Its flags are set as if given on the command line.
  Program verbose;
  ASSERT_TRUE(verbose.Start({"-config", dir_.Write("verbose.conf", "verbose=true\n")}));
  const auto applied = verbose.flags.Handle(verbose.set);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_TRUE(verbose.verbose);

  // And it can ask for the version, at every start.
  const std::string versionFile = dir_.Write("version.conf", "version=true\n");
  for (int start = 0; start < 2; ++start) {
    Program program;
    ASSERT_TRUE(program.Start({"-config", versionFile}));
    EXPECT_EQ(HandleToTheEnd(program), "1.0.0\n");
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
  EXPECT_EQ(HandleToTheEnd(program), want);
}

}  // namespace
}  // namespace wattlark::application::core
