#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace wattlark::platform {

// A read-only tree of directories and files over a table of (path, bytes)
// that the program holds within itself (see embedded_files.hpp). Directories
// are implied by the paths of their files. Paths are relative, "/"-separated,
// without "." or ".." components; the root is ".".
//
// Errors read like file-system errors: "open NAME: file does not exist".
class FileTree {
 public:
  struct File {
    std::string_view path;
    std::string_view bytes;
  };

  struct DirEntry {
    std::string name;
    bool isDir;
  };

  // `files` must be sorted by path in byte order and outlive the tree.
  explicit FileTree(std::span<const File> files) : files_(files) {}

  // The directory `dir` as a tree of its own, with that directory as its root.
  Result<FileTree> Sub(std::string_view dir) const;

  // The entries of a directory, in byte order of their names.
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;

  // The bytes of a file; they live as long as the table.
  Result<std::string_view> ReadFile(std::string_view path) const;

  // Visits `root` and then everything below it, depth first, each directory
  // before its contents and the entries of a directory in byte order. `visit`
  // gets the entry's path from the tree's root ("LICENSE.txt", "boost/LICENSE")
  // and, for a directory that could not be listed, a second call with the
  // error. A visit that returns an error ends the walk with it.
  using WalkFunction = std::function<std::optional<Error>(
      std::string_view path, const DirEntry& entry, const std::optional<Error>& error)>;
  std::optional<Error> WalkDir(std::string_view root, const WalkFunction& visit) const;

 private:
  FileTree(std::span<const File> files, std::size_t prefixSize)
      : files_(files), prefixSize_(prefixSize) {}

  // The path of a table entry relative to this tree's root.
  std::string_view relative(const File& file) const { return file.path.substr(prefixSize_); }
  // The table entries whose relative path begins with `prefix`.
  std::span<const File> withPrefix(std::string_view prefix) const;
  std::optional<Error> walk(const std::string& path, const DirEntry& entry,
                            const WalkFunction& visit) const;

  std::span<const File> files_;
  // Bytes of every table path that lie above this tree's root ("legal-notices/").
  std::size_t prefixSize_ = 0;
};

}  // namespace wattlark::platform
