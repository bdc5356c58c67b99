#include "application/core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace wattlark::application::core {
namespace {

using testing::TempDir;

using platform::FlagSet;
using Args = std::vector<std::string>;

// The program's own flags, on a set that reports errors instead of exiting.
struct ProgramFlags {
  ProgramFlags() : set("wattlark") {
    set.String(tty, "tty", "/dev/ttyUSB0", "path to TTY device to read from");
    set.String(mqtt, "mqtt", "mqtt://127.0.0.1:1883", "url to MQTT broker to write to");
    set.String(deviceId, "device-id", "", "optional unique identifier for the device");
    set.Bool(verbose, "verbose", false, "increase logging verbosity");
    set.String(config, "config", "", "File path to configuration.");
  }

  FlagSet set;
  std::string tty, mqtt, deviceId, config;
  bool verbose = false;
};

std::string Describe(const std::optional<ConfigFailure>& failure) {
  if (!failure) return "success";
  if (const auto* error = std::get_if<ConfigError>(&*failure)) {
    return "ConfigError{" + error->Message + ", line " + std::to_string(error->Line) + "}";
  }
  return "Error{" + std::get<Error>(*failure).Text() + "}";
}

// Hands out its bytes a few at a time, then optionally fails: lines cross
// every read boundary, and a failing read ends the stream.
class TrickleStream final : public ByteStream {
 public:
  TrickleStream(std::string_view bytes, bool failAtEnd) : bytes_(bytes), failAtEnd_(failAtEnd) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (bytes_.empty() && failAtEnd_) return Fail(Error("read: input/output error"));
    const std::size_t n = std::min({buffer.size(), bytes_.size(), std::size_t{7}});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  bool failAtEnd_;
};

TEST(ApplyConfig, ReadsTheFileFormat) {
  const std::string longValue(65531, 'x');  // "tty=" + 65,531 bytes: 65,535 before the LF
  struct Case {
    std::string name;
    std::string file;
    std::optional<Args> commandLine = std::nullopt;  // nullopt: not parsed
    std::string want = "success";
    std::string tty = "/dev/ttyUSB0";
    std::string mqtt = "mqtt://127.0.0.1:1883";
    std::string deviceId = "";
    bool verbose = false;
  };
  const Case cases[] = {
      {.name = "empty", .file = ""},
      {.name = "blank and comment lines", .file = "\n   \n# tty=/dev/a\n \t # verbose=true\n\r\n"},
      {.name = "all lines apply",
       .file = "tty=/dev/a\nmqtt=mqtt://b\ndevice-id=c\nverbose=true\n",
       .tty = "/dev/a",
       .mqtt = "mqtt://b",
       .deviceId = "c",
       .verbose = true},
      {.name = "# inside a value", .file = "tty=/dev/a #old", .tty = "/dev/a #old"},
      {.name = "= inside a value",
       .file = "mqtt=mqtts://h:8883/?a=b=c",
       .mqtt = "mqtts://h:8883/?a=b=c"},
      {.name = "white space around name and value",
       .file = " \t tty \t=\t /dev/a \t ",
       .tty = "/dev/a"},
      {.name = "Unicode white space",
       .file = "\u00a0tty\u2003=\xc2\x85/dev/a\u3000\v\f",
       .tty = "/dev/a"},
      {.name = "CRLF and a last line without LF",
       .file = "tty=/dev/a\r\nverbose=true",
       .tty = "/dev/a",
       .verbose = true},
      {.name = "quotes keep inner white space", .file = "tty=\" /dev/a \"", .tty = " /dev/a "},
      {.name = "two quotes", .file = "tty=\"\"", .tty = ""},
      {.name = "one quote", .file = "tty=\"", .tty = ""},
      {.name = "three quotes", .file = "tty=\"\"\"", .tty = "\""},
      {.name = "quote on one side", .file = "tty=\"/dev/a", .tty = "\"/dev/a"},
      {.name = "no escapes in quotes", .file = R"(tty="a\"b")", .tty = R"(a\"b)"},
      {.name = "missing equals on line 3, lines before stay",
       .file = "tty=/dev/a\n# comment\n  verbose  \ndevice-id=c\n",
       .want = "ConfigError{missing equals: verbose, line 3}",
       .tty = "/dev/a"},
      {.name = "empty name", .file = "=x", .want = "Error{no such flag -}"},
      {.name = "unknown name", .file = "colour = red", .want = "Error{no such flag -colour}"},
      {.name = "bad boolean", .file = "verbose=yes", .want = "Error{parse error}"},
      {.name = "unparsed set: last line wins", .file = "tty=/dev/a\ntty=/dev/b", .tty = "/dev/b"},
      {.name = "parsed: command line at its default counts as not given",
       .file = "tty=/dev/b\nverbose=true",
       .commandLine = Args{"-tty", "/dev/ttyUSB0", "-verbose=false"},
       .tty = "/dev/b",
       .verbose = true},
      {.name = "parsed: command line wins, silently",
       .file = "tty=/dev/b\nverbose=maybe",
       .commandLine = Args{"-tty", "/dev/a", "-verbose"},
       .tty = "/dev/a",
       .verbose = true},
      {.name = "parsed: first line that moves a flag wins",
       .file = "tty=/dev/ttyUSB0\ntty=/dev/a\ntty=/dev/b",
       .commandLine = Args{},
       .tty = "/dev/a"},
      {.name = "parsed: unknown name still fails",
       .file = "colour=red",
       .commandLine = Args{},
       .want = "Error{no such flag -colour}"},
      {.name = "65,535 bytes before the LF",
       .file = "tty=" + longValue + "\nverbose=true\n",
       .tty = longValue,
       .verbose = true},
      {.name = "65,535 bytes and the end",
       .file = "verbose=true\ntty=" + longValue,
       .tty = longValue,
       .verbose = true},
      {.name = "65,535 bytes before CRLF",
       .file = "tty=" + longValue + "\r\nverbose=true\r\n",
       .tty = longValue,
       .verbose = true},
      {.name = "65,535 bytes, a CR and the end",
       .file = "verbose=true\r\ntty=" + longValue + "\r",
       .tty = longValue,
       .verbose = true},
      {.name = "65,536 bytes before CRLF fail",
       .file = "device-id=c\r\ntty=x" + longValue + "\r\nverbose=true\r\n",
       .want = "ConfigError{line 2 is longer than 65535 bytes, line 2}",
       .deviceId = "c"},
      {.name = "65,536 bytes before the LF fail, naming the line",
       .file = "device-id=c\n\ntty=x" + longValue + "\nverbose=true\n",
       .want = "ConfigError{line 3 is longer than 65535 bytes, line 3}",
       .deviceId = "c"},
      {.name = "65,536 bytes and the end fail",
       .file = "tty=x" + longValue,
       .want = "ConfigError{line 1 is longer than 65535 bytes, line 1}"},
  };
  for (const Case& c : cases) {
    for (const bool trickle : {false, true}) {
      ProgramFlags flags;
      if (c.commandLine) {
        ASSERT_FALSE(flags.set.Parse(*c.commandLine)) << c.name;
      }
      TrickleStream stream(c.file, false);
      const std::optional<ConfigFailure> got =
          trickle ? ApplyConfig(flags.set, stream) : ApplyConfig(flags.set, c.file);
      const std::string where = c.name + (trickle ? " (in small reads)" : "");
      EXPECT_EQ(Describe(got), c.want) << where;
      EXPECT_EQ(flags.tty, c.tty) << where;
      EXPECT_EQ(flags.mqtt, c.mqtt) << where;
      EXPECT_EQ(flags.deviceId, c.deviceId) << where;
      EXPECT_EQ(flags.verbose, c.verbose) << where;
    }
  }
}

TEST(ApplyConfig, AReadFailureComesBackAndCutsNoLineShort) {
  ProgramFlags flags;
  // The failure comes where "verbose=true" might have gone on: the bytes
  // before it are no line of the file.
  TrickleStream stream("tty=/dev/a\nverbose=t", true);
  EXPECT_EQ(Describe(ApplyConfig(flags.set, stream)), "Error{read: input/output error}");
  EXPECT_EQ(flags.tty, "/dev/a");
  EXPECT_FALSE(flags.verbose);
}

TEST(ApplyConfig, ParsedMarkIsTakenOnceAtTheStart) {
  // Setting "config" from the file neither opens that file nor changes which
  // lines apply.
  ProgramFlags flags;
  EXPECT_EQ(Describe(ApplyConfig(flags.set, "config=/nonexistent\ntty=/dev/a\ntty=/dev/b")),
            "success");
  EXPECT_EQ(flags.config, "/nonexistent");
  EXPECT_EQ(flags.tty, "/dev/b");
}

TEST(ConfigError, TextIsTheMessageAndEqualityTakesTheLine) {
  const ConfigError error{"missing equals: verbose", 3};
  EXPECT_EQ(error.Text(), "missing equals: verbose");
  EXPECT_EQ(ToError(error).Text(), "missing equals: verbose");
  EXPECT_EQ(error, (ConfigError{"missing equals: verbose", 3}));
  EXPECT_NE(error, (ConfigError{"missing equals: verbose", 4}));
  EXPECT_NE(error, (ConfigError{"missing equals: debug", 3}));
  const Error passedUp("open x: permission denied");
  EXPECT_TRUE(ToError(ConfigFailure(passedUp)).SameAs(passedUp));
}

class ApplyConfigFileTest : public ::testing::Test {
 protected:
  ApplyConfigFileTest() { GTEST_FLAG_SET(death_test_style, "fast"); }

  TempDir dir_;
  ProgramFlags flags_;
};

TEST_F(ApplyConfigFileTest, OpensTheFileAtThePathAsGiven) {
  const std::string path = dir_.Write("wattlark.conf", "tty=/dev/a\n");
  EXPECT_EQ(Describe(ApplyConfigFile(flags_.set, path, "")), "success");
  EXPECT_EQ(flags_.tty, "/dev/a");
}

TEST_F(ApplyConfigFileTest, AMissingFileIsFineOnlyAtTheDefaultPath) {
  const std::string missing = dir_.Path("missing.conf");
  EXPECT_EQ(Describe(ApplyConfigFile(flags_.set, missing, missing)), "success");
  EXPECT_EQ(Describe(ApplyConfigFile(flags_.set, missing, missing + "x")),
            "Error{open " + missing + ": no such file or directory}");
  EXPECT_EQ(Describe(ApplyConfigFile(flags_.set, "", "x")),
            "Error{open : no such file or directory}");
}

// Both would otherwise run the service on its defaults without a word.
TEST_F(ApplyConfigFileTest, ADirectoryOrAnOverlongLineFailsNamingTheFile) {
  const std::string directory = dir_.Path("conf.d");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  EXPECT_EQ(Describe(ApplyConfigFile(flags_.set, directory, directory)),
            "Error{read " + directory + ": is a directory}");

  const std::string overlong =
      dir_.Write("overlong.conf", "tty=/dev/a\nmqtt=" + std::string(70'000, 'x') + "\n");
  EXPECT_EQ(Describe(ApplyConfigFile(flags_.set, overlong, "")),
            "ConfigError{read " + overlong + ": line 2 is longer than 65535 bytes, line 2}");
  EXPECT_EQ(flags_.mqtt, "mqtt://127.0.0.1:1883");
}

TEST_F(ApplyConfigFileTest, APermissionFailureComesBackEvenAtTheDefaultPath) {
  const std::string path = dir_.Write("secret.conf", "tty=/dev/a\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Root reads anything; the child gives up root first so the test holds for every user.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        std::cerr << Describe(ApplyConfigFile(flags_.set, path, path));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^Error\\{open .*/secret.conf: permission denied\\}$");
}

TEST_F(ApplyConfigFileTest, TheFlagNamesTheFileAndItsDefault) {
  EXPECT_EQ(Describe(ApplyConfigFlag(flags_.set, "nope")),
            "ConfigError{missing flag: nope, line 0}");

  // Empty value: no file is read.
  EXPECT_EQ(Describe(ApplyConfigFlag(flags_.set, "config")), "success");

  const std::string path = dir_.Write("wattlark.conf", "device-id=c\n");
  ASSERT_FALSE(flags_.set.Set("config", path));
  EXPECT_EQ(Describe(ApplyConfigFlag(flags_.set, "config")), "success");
  EXPECT_EQ(flags_.deviceId, "c");

  // The flag's default path may be missing; another missing path may not.
  std::string config;
  FlagSet set("wattlark");
  set.String(config, "config", dir_.Path("default.conf"), "File path to configuration.");
  EXPECT_EQ(Describe(ApplyConfigFlag(set, "config")), "success");
  ASSERT_FALSE(set.Set("config", dir_.Path("other.conf")));
  EXPECT_EQ(Describe(ApplyConfigFlag(set, "config")),
            "Error{open " + dir_.Path("other.conf") + ": no such file or directory}");
}

}  // namespace
}  // namespace wattlark::application::core
