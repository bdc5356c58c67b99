#pragma once

#include <filesystem>
#include <string_view>

namespace wattlark::test {

// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Writes `content` to the file `name` in the directory and returns its path.
  std::filesystem::path Write(std::string_view name, std::string_view content) const;

 private:
  void remove();
  std::filesystem::path path_;
};

// The whole content of a file, empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& path);

}  // namespace wattlark::test
