#include "platform/flag_set.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace wattlark::platform {
namespace {

using Args = std::vector<std::string>;

// A set shaped like the program's own flags, writing to a string.
struct Fixture {
  Fixture() : set("prog") {
    set.SetOutput(out);
    set.String(tty, "tty", "/dev/ttyUSB0", "path to TTY device to read from");
    set.String(name, "n", "", "a one-letter string");
    set.Bool(verbose, "verbose", false, "increase logging verbosity");
    set.Bool(quiet, "q", false, "a one-letter boolean");
  }

  // What the usage action writes, taken aside from `out`.
  std::string Usage() {
    std::ostringstream usage;
    set.SetOutput(usage);
    set.Usage();
    set.SetOutput(out);
    return usage.str();
  }

  std::ostringstream out;
  FlagSet set;
  std::string tty;
  std::string name;
  bool verbose = false;
  bool quiet = false;
};

TEST(FlagSet, ReadsTheCommandLineSyntax) {
  struct Case {
    Args args;
    std::string tty = "/dev/ttyUSB0";
    bool verbose = false;
    Args rest = {};
  };
  const Case cases[] = {
      {.args = {}},
      {.args = {"-verbose"}, .verbose = true},
      {.args = {"--verbose"}, .verbose = true},
      {.args = {"-verbose=true"}, .verbose = true},
      {.args = {"-verbose", "-verbose=F"}},
      // A boolean never takes the next argument, so "false" ends the flags.
      {.args = {"-verbose", "false", "-tty", "x"}, .verbose = true, .rest = {"false", "-tty", "x"}},
      {.args = {"-tty", "/dev/ttyS1"}, .tty = "/dev/ttyS1"},
      {.args = {"--tty=/dev/ttyS1"}, .tty = "/dev/ttyS1"},
      {.args = {"-tty=a=b"}, .tty = "a=b"},
      {.args = {"-tty="}, .tty = ""},
      // A string takes the next argument whatever it looks like.
      {.args = {"-tty", "-verbose"}, .tty = "-verbose"},
      {.args = {"-tty", "--"}, .tty = "--"},
      {.args = {"-tty", "a", "--tty", "b"}, .tty = "b"},
      {.args = {"x", "-verbose"}, .rest = {"x", "-verbose"}},
      {.args = {"-", "-verbose"}, .rest = {"-", "-verbose"}},
      {.args = {"--", "-verbose"}, .rest = {"-verbose"}},
      {.args = {"-verbose", "--", "--"}, .verbose = true, .rest = {"--"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_FALSE(f.set.Parse(c.args)) << where;
    EXPECT_EQ(f.tty, c.tty) << where;
    EXPECT_EQ(f.verbose, c.verbose) << where;
    EXPECT_EQ(Args(f.set.Args().begin(), f.set.Args().end()), c.rest) << where;
    EXPECT_EQ(f.out.str(), "") << where;
  }
}

TEST(FlagSet, AcceptsExactlyTheBooleanWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    EXPECT_FALSE(f.set.Parse({std::string("-verbose=") + word})) << word;
    EXPECT_TRUE(f.verbose) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    f.verbose = true;
    EXPECT_FALSE(f.set.Parse({std::string("-verbose=") + word})) << word;
    EXPECT_FALSE(f.verbose) << word;
  }
  for (const char* word : {"", "yes", "tRUE", "2", " true"}) {
    Fixture f;
    EXPECT_TRUE(f.set.Parse({std::string("-verbose=") + word})) << word;
  }
}

TEST(FlagSet, ReportsEachErrorWithTheUsage) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"---verbose"}, "bad flag syntax: ---verbose"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-verbose=yes"}, R"(invalid boolean value "yes" for -verbose: parse error)"},
      {{"-verbose=\"\t"}, R"(invalid boolean value "\"\t" for -verbose: parse error)"},
      {{"-verbose="}, R"(invalid boolean value "" for -verbose: parse error)"},
      {{"-tty"}, "flag needs an argument: -tty"},
      {{"-verbose", "--tty"}, "flag needs an argument: -tty"},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::optional<ExitRequest> request = f.set.Parse(c.args);
    ASSERT_TRUE(request) << c.message;
    EXPECT_EQ(request->status, 2) << c.message;
    EXPECT_EQ(f.out.str(), c.message + "\n" + f.Usage());
    EXPECT_TRUE(f.set.Parsed());
  }
}

TEST(FlagSet, UndefinedHelpShowsTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "-help=false"}) {
    Fixture f;
    const std::optional<ExitRequest> request = f.set.Parse({arg, "-verbose"});
    ASSERT_TRUE(request) << arg;
    EXPECT_EQ(request->status, 0) << arg;
    EXPECT_EQ(f.out.str(), f.Usage()) << arg;
    EXPECT_FALSE(f.verbose);
  }
}

TEST(FlagSet, DefinedHelpIsAnOrdinaryBoolean) {
  Fixture f;
  bool help = false;
  f.set.Bool(help, "help", false, "Show this help message and exit.");
  f.set.Bool(help, "h", false, "Show this help message and exit. (shorthand)");
  EXPECT_FALSE(f.set.Parse({"-help=false", "-h", "-verbose"}));
  EXPECT_TRUE(help);
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSet, ListsFlagsInByteOrderWithTheirDefaults) {
  std::ostringstream out;
  FlagSet set("prog");
  set.SetOutput(out);
  bool on = false, off = false;
  std::string quoted, plain, multi;
  set.Bool(on, "x", true, "starts on");
  set.Bool(off, "Z", false, "upper case sorts first");
  set.String(quoted, "s", "say \"hi\"\n", "one letter, still on its own line");
  set.String(plain, "a-b", "", "empty default");
  set.String(multi, "multi", "v", "first line\nsecond line");
  set.Usage();
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -Z\tupper case sorts first\n"
            "  -a-b string\n"
            "    \tempty default\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"v\")\n"
            "  -s string\n"
            "    \tone letter, still on its own line (default \"say \\\"hi\\\"\\n\")\n"
            "  -x\tstarts on (default true)\n");
}

TEST(FlagSet, LooksUpAndSetsFlagsByName) {
  Fixture f;
  EXPECT_EQ(f.tty, "/dev/ttyUSB0");  // the variable takes the default at once
  EXPECT_FALSE(f.set.Parsed());
  EXPECT_EQ(f.set.Lookup("nope"), nullptr);

  const Flag* tty = f.set.Lookup("tty");
  ASSERT_NE(tty, nullptr);
  EXPECT_EQ(tty->Name(), "tty");
  EXPECT_EQ(tty->Help(), "path to TTY device to read from");
  EXPECT_EQ(tty->Kind(), FlagKind::kString);
  EXPECT_FALSE(f.set.Set("tty", "/dev/ttyS0"));
  EXPECT_EQ(f.tty, "/dev/ttyS0");
  EXPECT_EQ(tty->Value(), "/dev/ttyS0");
  EXPECT_EQ(tty->Default(), "/dev/ttyUSB0");

  const Flag* verbose = f.set.Lookup("verbose");
  ASSERT_NE(verbose, nullptr);
  EXPECT_EQ(verbose->Kind(), FlagKind::kBool);
  EXPECT_EQ(verbose->Value(), "false");
  EXPECT_FALSE(f.set.Set("verbose", "T"));
  EXPECT_EQ(verbose->Value(), "true");
  EXPECT_EQ(verbose->Default(), "false");

  const std::optional<Error> bad = f.set.Set("verbose", "maybe");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->SameAs(kParseError));
  EXPECT_TRUE(f.verbose);

  const std::optional<Error> missing = f.set.Set("colour", "red");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text(), "no such flag -colour");
  EXPECT_EQ(f.out.str(), "");  // setting by name writes nothing
}

TEST(FlagSetDeathTest, DefiningANameTwiceIsAProgrammingError) {
  EXPECT_DEATH(
      {
        Fixture f;
        f.set.SetOutput(std::cerr);
        bool again = false;
        f.set.Bool(again, "tty", false, "");
      },
      "prog flag \"tty\" redefined");
}

}  // namespace
}  // namespace wattlark::platform
