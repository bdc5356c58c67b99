/*
 * Reads a file to its end in pieces of up to 4096 bytes, returning either the whole content or an
 * error, never a partial result.
 */
#include "platform/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wattlark::platform {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the value from read is kept first.
      const int readErrno = errno;
      ::close(fd);
      return Fail(SystemError("read", path, readErrno));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

}  // namespace wattlark::platform
