/*
 * Owns a uniquely named temporary directory that moves from object to object and is deleted with
 * its last owner; an empty path marks an object that owns nothing.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace wattlark::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wattlark-XXXXXX").string();
  // mkdtemp replaces the X's in place, so after success pattern holds the name of the directory it
  // made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  remove();
}

// Emptying the source's path keeps its destructor from deleting the directory that now belongs
// here.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which the destructor and the
  // noexcept assignment depend on.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

std::filesystem::path TempDir::Write(std::string_view name, std::string_view content) const {
  auto path = path_ / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write " + path.string() + " failed");
  return path;
}

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace wattlark::test
