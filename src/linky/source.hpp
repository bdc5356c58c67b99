#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "linky/meter_line.hpp"
#include "linky/parser.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/fatal_report.hpp"
#include "platform/logger.hpp"
#include "platform/loop_turns.hpp"
#include "platform/serial_port.hpp"

namespace wattlark::linky {

using FrameReceiver = platform::Receiver<FrameMap>;
using FrameSender = platform::Sender<FrameMap>;

// Opens the meter input at `path` (a regular file is read as a capture, and
// its content tells the mode; anything else is opened as a serial line, at
// the historic speed first) and starts two detached threads:
// the reader, which sends one frame map per good frame on the returned channel
// and closes it when reading ends, and the closer, which closes the input once
// `context` is cancelled so that a waiting read fails at once.
//
// On failure (status, open or serial configuration) nothing has been started
// and nothing is left open. Nothing ever joins the threads: a reader blocked on
// a send returns when the receiver is destroyed, and the closer ends with the
// cancellation. An exception that escapes either thread goes to `fatal`
// (which outlives them) as "meter reader" or "meter closer" failing; the
// reader's channel closes all the same.
//
// With `turns`, the reader marks a turn there each time its wait for the line
// wakes, and on a silent line it wakes every turns->IdlePeriod() to mark one:
// a watchdog sees that the reader is not stuck while the meter says nothing.
// The reader's loop on a serial line, which finds the meter's mode by itself
// (see ModeSearch): logs INFO "meter mode" (mode, baud) once a speed gives
// checked frames, and INFO "looking for the meter mode" once per search.
// Reading ends at the first read failure, logged as "frame read error", or
// without a log line when the receiving end is gone; a run of bytes without
// an ETX is logged and dropped, and reading goes on.
void ReadSearchingMode(const std::stop_token& context, MeterLine& line, FrameSender& frames,
                       const platform::Logger& logger);

Result<FrameReceiver> New(std::stop_token context, std::string path, platform::Logger logger,
                          platform::FatalReport& fatal,
                          std::shared_ptr<platform::LoopTurns> turns = nullptr);

}  // namespace wattlark::linky
