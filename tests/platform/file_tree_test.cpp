#include "platform/file_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/embedded_files.hpp"

namespace wattlark::platform {
namespace {

// Sorted by whole path: "Z" < "a-b/..." < "a/..." < "top.txt".
constexpr FileTree::File kFiles[] = {
    {"Z", "upper"}, {"a-b/x", "x"}, {"a/c/d", "d"}, {"a/y", "y"}, {"top.txt", "top"},
};

std::vector<std::string> Names(const std::vector<FileTree::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries)
    names.push_back(entry.name + (entry.isDir ? "/" : ""));
  return names;
}

std::vector<std::string> Walk(const FileTree& tree) {
  std::vector<std::string> visited;
  const std::optional<Error> error =
      tree.WalkDir(".",
                   [&](std::string_view path, const FileTree::DirEntry& entry,
                       const std::optional<Error>& failure) -> std::optional<Error> {
                     if (failure) return failure;
                     visited.push_back(std::string(path) + (entry.isDir ? "/" : ""));
                     return std::nullopt;
                   });
  EXPECT_FALSE(error);
  return visited;
}

TEST(FileTree, ListsAndWalksInByteOrderOfNames) {
  const FileTree tree(kFiles);
  const auto root = tree.ReadDir(".");
  ASSERT_TRUE(root);
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"Z", "a/", "a-b/", "top.txt"}));
  EXPECT_EQ(Walk(tree), (std::vector<std::string>{"./", "Z", "a/", "a/c/", "a/c/d", "a/y", "a-b/",
                                                  "a-b/x", "top.txt"}));
  EXPECT_EQ(*tree.ReadFile("a/c/d"), "d");
}

TEST(FileTree, SubTreeHasTheDirectoryAsItsRoot) {
  const auto sub = FileTree(kFiles).Sub("a");
  ASSERT_TRUE(sub);
  EXPECT_EQ(Walk(*sub), (std::vector<std::string>{"./", "c/", "c/d", "y"}));
  EXPECT_EQ(*sub->ReadFile("y"), "y");
  EXPECT_FALSE(sub->ReadFile("a/y"));
  const auto subSub = sub->Sub("c");
  ASSERT_TRUE(subSub);
  EXPECT_EQ(*subSub->ReadFile("d"), "d");
}

TEST(FileTree, FailuresReadLikeFileSystemErrors) {
  const FileTree tree(kFiles);
  const auto text = [](const auto& result) {
    return result ? std::string("ok") : result.error().Text();
  };
  EXPECT_EQ(text(tree.ReadFile("nope")), "open nope: file does not exist");
  EXPECT_EQ(text(tree.ReadFile("a")), "read a: is a directory");
  EXPECT_EQ(text(tree.ReadFile("a/../top.txt")), "open a/../top.txt: invalid argument");
  EXPECT_EQ(text(tree.ReadFile("/top.txt")), "open /top.txt: invalid argument");
  EXPECT_EQ(text(tree.ReadFile("top.txt/")), "open top.txt/: invalid argument");
  EXPECT_EQ(text(tree.ReadDir("nope")), "open nope: file does not exist");
  EXPECT_EQ(text(tree.ReadDir("top.txt")), "readdir top.txt: not a directory");
  EXPECT_EQ(text(tree.Sub("nope")), "open nope: file does not exist");
  EXPECT_EQ(text(tree.Sub("top.txt")), "open top.txt: not a directory");
  EXPECT_EQ(text(tree.Sub("")), "sub : invalid argument");
  EXPECT_EQ(text(tree.Sub("a/")), "sub a/: invalid argument");
}

TEST(FileTree, WalkEndsWithTheFirstErrorOfAVisit) {
  const FileTree tree(kFiles);
  std::vector<std::string> visited;
  const Error stop("stop");
  const std::optional<Error> error =
      tree.WalkDir(".",
                   [&](std::string_view path, const FileTree::DirEntry&,
                       const std::optional<Error>&) -> std::optional<Error> {
                     visited.emplace_back(path);
                     if (path == "a/c/d") return stop;
                     return std::nullopt;
                   });
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->SameAs(stop));
  EXPECT_EQ(visited, (std::vector<std::string>{".", "Z", "a", "a/c", "a/c/d"}));

  visited.clear();
  const std::optional<Error> missing =
      tree.WalkDir("nope",
                   [&](std::string_view path, const FileTree::DirEntry&,
                       const std::optional<Error>& failure) -> std::optional<Error> {
                     visited.emplace_back(path);
                     return failure;
                   });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text(), "open nope: file does not exist");
  EXPECT_EQ(visited, (std::vector<std::string>{"nope"}));
}

// The build embeds legal-notices/ byte for byte, and nothing else.
TEST(EmbeddedFiles, HoldTheLegalNoticesAsTheyAreInTheSourceTree) {
  const std::filesystem::path source = std::filesystem::path(WATTLARK_SOURCE_DIR) / "legal-notices";
  std::vector<std::string> onDisk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    if (entry.is_regular_file()) {
      onDisk.push_back(entry.path().lexically_relative(source).generic_string());
    }
  }
  std::ranges::sort(onDisk);

  const auto notices = EmbeddedFiles().Sub("legal-notices");
  ASSERT_TRUE(notices);
  std::vector<std::string> embedded;
  const std::optional<Error> error =
      notices->WalkDir(".",
                       [&](std::string_view path, const FileTree::DirEntry& entry,
                           const std::optional<Error>& failure) -> std::optional<Error> {
                         if (failure) return failure;
                         if (entry.isDir) {
                           // Directories start with a lower-case letter so that LICENSE.txt comes
                           // first.
                           if (path != ".") {
                             EXPECT_TRUE(entry.name[0] >= 'a' && entry.name[0] <= 'z') << path;
                           }
                           return std::nullopt;
                         }
                         embedded.emplace_back(path);
                         std::ifstream file(source / std::string(path), std::ios::binary);
                         const std::string want{std::istreambuf_iterator<char>(file), {}};
                         EXPECT_EQ(*notices->ReadFile(path), want) << path;
                         return std::nullopt;
                       });
  EXPECT_FALSE(error);
  ASSERT_FALSE(embedded.empty());
  EXPECT_EQ(embedded.front(), "LICENSE.txt");
  std::ranges::sort(embedded);
  EXPECT_EQ(embedded, onDisk);
}

}  // namespace
}  // namespace wattlark::platform
