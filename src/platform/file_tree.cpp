/*
 * Answers directory and file queries by searching one sorted table of paths; directories are not
 * stored, only inferred. A query checks its path, then finds the run of entries sharing a prefix:
 * "dir/" for a listing or subtree, the path itself for a file. A subtree is a view of a narrower
 * run with more leading bytes to skip, so no file contents are copied. The walk is built on the
 * listing, one directory at a time.
 */
#include "platform/file_tree.hpp"

#include <algorithm>

namespace wattlark::platform {
namespace {

// "." alone, or non-empty components that are neither "." nor "..", joined by "/".
bool validPath(std::string_view path) {
  if (path == ".") return true;
  // Each pass checks one component. An empty one means a leading, trailing or doubled slash: "a/"
  // yields "a", then "", and fails.
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Error pathError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return Error(std::move(text));
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::span<const FileTree::File> FileTree::withPrefix(std::string_view prefix) const {
  // Binary search finds the first candidate and a linear scan takes the rest. Both need the table
  // sorted: matches are then neighbours, and cutting the same leading bytes from each path keeps
  // their order. An empty prefix matches every entry.
  const auto first = std::partition_point(
      files_.begin(), files_.end(), [&](const File& file) { return relative(file) < prefix; });
  auto last = first;
  while (last != files_.end() && relative(*last).starts_with(prefix))
    ++last;
  return {first, last};
}

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  if (!validPath(dir)) return Fail(pathError("sub", dir, "invalid argument"));
  if (dir == ".") return *this;
  // The slash keeps a neighbour such as "ab/x" out of the subtree "a".
  const std::string prefix = std::string(dir) + "/";
  const std::span<const File> below = withPrefix(prefix);
  if (below.empty()) {
    if (ReadFile(dir)) return Fail(pathError("open", dir, "not a directory"));
    return Fail(pathError("open", dir, "file does not exist"));
  }
  // Prefix sizes add up: in a tree that already skips the 14 bytes of "legal-notices/",
  // Sub("boost") skips 20.
  return FileTree(below, prefixSize_ + prefix.size());
}

Result<std::vector<FileTree::DirEntry>> FileTree::ReadDir(std::string_view dir) const {
  if (!validPath(dir)) return Fail(pathError("open", dir, "invalid argument"));
  const std::string prefix = dir == "." ? std::string() : std::string(dir) + "/";
  const std::span<const File> below = withPrefix(prefix);
  // The root exists even over an empty table; any other directory exists only through the files
  // below it.
  if (below.empty() && dir != ".") {
    if (ReadFile(dir)) return Fail(pathError("readdir", dir, "not a directory"));
    return Fail(pathError("open", dir, "file does not exist"));
  }
  std::vector<DirEntry> entries;
  for (const File& file : below) {
    const std::string_view rest = relative(file).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    // With the prefix "a/", the path "a/b/c" gives the directory "b" and "a/d" gives the file "d".
    const std::string_view name = rest.substr(0, slash);
    // The files of one sub-directory are neighbours in the table.
    if (!entries.empty() && entries.back().name == name) continue;
    entries.push_back({std::string(name), slash != std::string_view::npos});
  }
  // Table order is by whole path, in which "a-b/x" comes before "a/x"; names sort apart.
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

Result<std::string_view> FileTree::ReadFile(std::string_view path) const {
  if (!validPath(path)) return Fail(pathError("open", path, "invalid argument"));
  const std::span<const File> candidates = withPrefix(path);
  // An exact match sorts before every longer path that begins with it, so looking at the front
  // entry is enough.
  if (!candidates.empty() && relative(candidates.front()) == path) {
    return candidates.front().bytes;
  }
  if (path == "." || !withPrefix(std::string(path) + "/").empty()) {
    return Fail(pathError("read", path, "is a directory"));
  }
  return Fail(pathError("open", path, "file does not exist"));
}

std::optional<Error> FileTree::WalkDir(std::string_view root, const WalkFunction& visit) const {
  DirEntry entry{std::string(baseName(root)), true};
  if (Result<std::vector<DirEntry>> listing = ReadDir(root); !listing) {
    Result<std::string_view> file = ReadFile(root);
    // Neither a directory nor a file: visit gets the error, and its answer is the result of the
    // whole walk.
    if (!file) return visit(root, entry, file.error());
    entry.isDir = false;
  }
  return walk(std::string(root), entry, visit);
}

std::optional<Error> FileTree::walk(const std::string& path, const DirEntry& entry,
                                    const WalkFunction& visit) const {
  if (std::optional<Error> error = visit(path, entry, std::nullopt)) return error;
  if (!entry.isDir) return std::nullopt;
  Result<std::vector<DirEntry>> children = ReadDir(path);
  // If visit returns nothing for this error, the walk goes on with the next sibling.
  if (!children) return visit(path, entry, children.error());
  for (const DirEntry& child : *children) {
    // Children of the root go by their bare name, since validPath rejects "./x".
    const std::string childPath = path == "." ? child.name : path + "/" + child.name;
    if (std::optional<Error> error = walk(childPath, child, visit)) return error;
  }
  return std::nullopt;
}

}  // namespace wattlark::platform
