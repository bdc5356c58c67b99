#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wattlark::platform {
namespace {

Result<speed_t> speedOf(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return Fail(Error("unsupported baud rate " + std::to_string(baud)));
  }
}

Result<tcflag_t> characterSizeOf(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return Fail(Error("unsupported data bits " + std::to_string(dataBits)));
  }
}

// Sets the line of `fd` up as `settings` say; -1 with errno on failure, as
// the system calls report it.
int configure(int fd, const SerialSettings& settings) {
  termios current{};
  if (::tcgetattr(fd, &current) < 0) return -1;
  const auto wanted = SerialTermios(current, settings);
  if (!wanted) {
    errno = EINVAL;
    return -1;
  }
  return ::tcsetattr(fd, TCSANOW, &*wanted);
}

}  // namespace

Result<termios> SerialTermios(termios base, const SerialSettings& settings) {
  const auto speed = speedOf(settings.baud);
  if (!speed) return Fail(speed.error());
  const auto characterSize = characterSizeOf(settings.dataBits);
  if (!characterSize) return Fail(characterSize.error());
  if (settings.stopBits != 1 && settings.stopBits != 2) {
    return Fail(Error("unsupported stop bits " + std::to_string(settings.stopBits)));
  }

  termios t = base;
  ::cfmakeraw(&t);
  // INPCK makes the line check parity at all, IGNPAR then drops the bytes that
  // fail it (and those with framing errors) instead of passing them on.
  t.c_iflag = IGNPAR | (settings.parity == Parity::kNone ? 0 : INPCK);
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= *characterSize | CREAD | CLOCAL;
  if (settings.parity != Parity::kNone) t.c_cflag |= PARENB;
  if (settings.parity == Parity::kOdd) t.c_cflag |= PARODD;
  if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, *speed);
  ::cfsetospeed(&t, *speed);
  return t;
}

Result<std::shared_ptr<InterruptibleFd>> OpenSerialPort(std::string path,
                                                        const SerialSettings& settings) {
  // Non-blocking so that neither the open nor a read waits on the line itself:
  // InterruptibleFd polls before it reads, which makes reads block again.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));

  const auto fail = [&](int errnum) {
    ::close(fd);
    return Fail(SystemError("configure serial line", path, errnum));
  };
  // Settings the line cannot take are told apart from a line that refuses them.
  const auto wanted = SerialTermios(termios{}, settings);
  if (!wanted) {
    ::close(fd);
    return Fail(Error::Wrap("configure serial line " + path + ": ", wanted.error()));
  }
  if (configure(fd, settings) < 0) return fail(errno);
  return InterruptibleFd::Adopt(fd, std::move(path));
}

std::optional<Error> ResetSerialPort(InterruptibleFd& line, const SerialSettings& settings,
                                     bool dropReceived) {
  if (const auto wanted = SerialTermios(termios{}, settings); !wanted) {
    return Error::Wrap("configure serial line " + line.Path() + ": ", wanted.error());
  }
  return line.Control("configure serial line", [&](int fd) {
    if (configure(fd, settings) < 0) return -1;
    return dropReceived ? ::tcflush(fd, TCIFLUSH) : 0;
  });
}

}  // namespace wattlark::platform
