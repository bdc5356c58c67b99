#include "application/core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace wattlark::application::core {
namespace {

constexpr std::size_t kInitialBufferSize = 4096;
constexpr std::size_t kMaxLineLength = 65535;
// The longest line must fit with its line ending: a file written with CRLF
// holds the same lines as one written with LF.
constexpr std::size_t kMaxBufferSize = kMaxLineLength + 2;

class FileStream final : public ByteStream {
 public:
  FileStream(int fd, std::string_view path) : fd_(fd), path_(path) {}
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() override { ::close(fd_); }  // nothing useful to do when close fails

  Result<std::size_t> Read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(SystemError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// Cuts a stream into lines at line feeds, dropping a carriage return before
// the line feed. The buffer grows from 4 KiB up to 64 KiB as long lines need.
// A line that does not fit, like a read failure, is an error: applying what
// comes after it, or the start of a line cut short, would run the service on
// settings the file does not hold.
class LineReader {
 public:
  // `source` names the stream in the error for a line too long: "read PATH: ".
  LineReader(ByteStream& stream, std::string_view source)
      : stream_(stream), source_(source), buffer_(kInitialBufferSize) {}

  // The next line, valid until the next call; nullopt at the end. Fails with
  // the stream's error, or with a ConfigError for a line too long.
  std::expected<std::optional<std::string_view>, ConfigFailure> Next() {
    for (;;) {
      const std::string_view pending(buffer_.data() + start_, end_ - start_);
      if (const std::size_t lf = pending.find('\n'); lf != std::string_view::npos) {
        start_ += lf + 1;
        return counted(pending.substr(0, lf));
      }
      if (ended_) {
        if (pending.empty()) return std::nullopt;
        start_ = end_;
        return counted(pending);
      }
      if (!makeRoom()) return std::unexpected(tooLong(number_ + 1));
      const Result<std::size_t> n =
          stream_.Read(std::span<char>(buffer_).subspan(end_, buffer_.size() - end_));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        ended_ = true;
      } else {
        end_ += *n;
      }
    }
  }

  // 1-based number of the line Next returned last.
  std::int64_t Number() const { return number_; }

 private:
  // Counts the line and drops the carriage return of its line ending; the
  // length limit is on what is left.
  std::expected<std::optional<std::string_view>, ConfigFailure> counted(std::string_view line) {
    ++number_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLineLength) return std::unexpected(tooLong(number_));
    return line;
  }

  ConfigError tooLong(std::int64_t number) const {
    return ConfigError{source_ + "line " + std::to_string(number) + " is longer than " +
                           std::to_string(kMaxLineLength) + " bytes",
                       number};
  }

  // Ensures free space after the pending bytes; false when the pending line
  // already fills the largest buffer.
  bool makeRoom() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ < buffer_.size()) return true;
    if (buffer_.size() >= kMaxBufferSize) return false;
    buffer_.resize(std::min(buffer_.size() * 2, kMaxBufferSize));
    return true;
  }

  ByteStream& stream_;
  std::string source_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::int64_t number_ = 0;
  bool ended_ = false;
};

std::optional<ConfigFailure> applyLines(platform::FlagSet& flags, ByteStream& stream,
                                        std::string_view source) {
  // Noted once: a flag set the file itself sets does not turn the test on midway.
  const bool parsed = flags.Parsed();
  LineReader lines(stream, source);
  for (;;) {
    auto raw = lines.Next();
    if (!raw) return raw.error();
    if (!*raw) return std::nullopt;
    const std::int64_t number = lines.Number();
    const std::string_view line = platform::TrimUnicodeSpace(**raw);
    if (line.empty() || line.front() == '#') continue;

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return ConfigError{"missing equals: " + std::string(line), number};
    }
    const std::string_view name = platform::TrimUnicodeSpace(line.substr(0, equals));
    std::string_view value = platform::TrimUnicodeSpace(line.substr(equals + 1));
    if (value.starts_with('"') && value.ends_with('"')) {
      value.remove_prefix(1);
      if (value.ends_with('"')) value.remove_suffix(1);
    }

    // Once the command line has been parsed, a value that moved away from its
    // default came from there (or from an earlier line) and is kept.
    if (parsed) {
      const platform::Flag* flag = flags.Lookup(name);
      if (flag != nullptr && flag->Value() != flag->Default()) continue;
    }
    if (std::optional<Error> error = flags.Set(name, value)) return *error;
  }
}

}  // namespace

const std::string& FailureText(const ConfigFailure& failure) {
  if (const auto* error = std::get_if<ConfigError>(&failure)) return error->Text();
  return std::get<Error>(failure).Text();
}

Error ToError(const ConfigFailure& failure) {
  if (const auto* error = std::get_if<ConfigError>(&failure)) return error->ToError();
  return std::get<Error>(failure);
}

std::optional<ConfigFailure> ApplyConfigFlag(platform::FlagSet& flags, std::string_view name) {
  const platform::Flag* flag = flags.Lookup(name);
  if (flag == nullptr) return ConfigError{"missing flag: " + std::string(name), 0};
  const std::string path = flag->Value();
  if (path.empty()) return std::nullopt;
  return ApplyConfigFile(flags, path, flag->Default());
}

std::optional<ConfigFailure> ApplyConfigFile(platform::FlagSet& flags, std::string_view path,
                                             std::string_view defaultPath) {
  // A path that holds a NUL byte cannot name a file; the system would see a shorter one.
  if (path.find('\0') != std::string_view::npos) return SystemError("open", path, EINVAL);
  const std::string pathText(path);
  const int fd = ::open(pathText.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int openErrno = errno;
    if (openErrno == ENOENT && path == defaultPath) return std::nullopt;
    return SystemError("open", path, openErrno);
  }
  FileStream file(fd, path);
  return applyLines(flags, file, "read " + pathText + ": ");
}

std::optional<ConfigFailure> ApplyConfig(platform::FlagSet& flags, ByteStream& stream) {
  return applyLines(flags, stream, "");
}

std::optional<ConfigFailure> ApplyConfig(platform::FlagSet& flags, std::string_view bytes) {
  MemoryStream stream(bytes);
  return ApplyConfig(flags, stream);
}

}  // namespace wattlark::application::core
