#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/interruptible_fd.hpp"

namespace wattlark::platform {

enum class Parity { kNone, kEven, kOdd };

// How a serial line is framed. Reads are always raw (no line editing, echo or
// translation) and wait without a timeout until at least one byte is there.
struct SerialSettings {
  int baud = 9600;
  int dataBits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  int stopBits = 1;  // 1 or 2
};

// `base` turned into the raw line that `settings` describe: receiver on,
// modem-control lines ignored, bytes with parity or framing errors dropped,
// VMIN 1 / VTIME 0. Fails on settings the line cannot take.
Result<termios> SerialTermios(termios base, const SerialSettings& settings);

// Opens `path` for reading and writing without making it the controlling
// terminal, and configures it. Anything that is not a terminal fails here.
Result<std::shared_ptr<InterruptibleFd>> OpenSerialPort(std::string path,
                                                        const SerialSettings& settings);

// Reconfigures a serial line opened by OpenSerialPort, between reads; with
// `dropReceived`, the bytes it received and has not yet handed over, which
// came at the old settings, are dropped.
std::optional<Error> ResetSerialPort(InterruptibleFd& line, const SerialSettings& settings,
                                     bool dropReceived);

}  // namespace wattlark::platform
