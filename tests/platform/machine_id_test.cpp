#include "platform/machine_id.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace wattlark::platform {
namespace {

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
// HMAC-SHA256 keyed with kId over "wattlark", and keyed with nothing.
constexpr std::string_view kIdDigest =
    "cf0f2ac12c334a59199f6226d6622a8cdf64799e5bac3542be37cb016e3ea769";
constexpr std::string_view kEmptyKeyDigest =
    "a9c566e4615a988209cb552797d86018aaaa688f4fce52b7909124a2f32f3517";

TEST(ProtectedMachineId, DerivesFromTheFirstReadableFile) {
  testing::TempDir dir;
  const std::string missing = (dir.Path() / "missing").string();
  const std::string dbus = dir.Write("dbus", "ffffffffffffffffffffffffffffffff\n");
  const std::string etc = dir.Write("etc", std::string(kId) + "\n");
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string_view want;
  };
  const Case cases[] = {
      {"etc only, dbus missing", {missing, etc}, kIdDigest},
      {"first file wins", {etc, dbus}, kIdDigest},
      {"line feeds then white space stripped",
       {dir.Write("padded", "\n\n \t" + std::string(kId) + " \r\n")},
       kIdDigest},
      {"empty file is an empty key", {dir.Write("empty", "")}, kEmptyKeyDigest},
      {"white space only is an empty key",
       {missing, dir.Write("blank", " \n\t\n")},
       kEmptyKeyDigest},
  };
  for (const auto& c : cases) {
    auto id = ProtectedMachineId("wattlark", c.paths);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Text();
    EXPECT_EQ(*id, c.want) << c.name;
  }
}

TEST(ProtectedMachineId, DependsOnTheApplicationId) {
  testing::TempDir dir;
  const std::string etc = dir.Write("etc", kId);
  EXPECT_EQ(*ProtectedMachineId("other", {etc}),
            "bdd7d72406c9014822e31fa1e4f2559e60970837637a18a35dc2900d967c1809");
}

TEST(ProtectedMachineId, FailsWithTheErrorOfTheLastFile) {
  testing::TempDir dir;
  const std::string first = (dir.Path() / "first").string();
  const std::string second = (dir.Path() / "second").string();
  auto id = ProtectedMachineId("wattlark", {first, second});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "open " + second + ": no such file or directory");
}

}  // namespace
}  // namespace wattlark::platform
