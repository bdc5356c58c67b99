#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "linky/mode.hpp"
#include "platform/error.hpp"
#include "platform/logger.hpp"

namespace wattlark::linky {

// Control bytes of the tele-information stream.
inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
inline constexpr char kLf = '\n';
inline constexpr char kCr = '\r';
inline constexpr char kHt = '\t';

// Label to value text of one frame: byte-for-byte copies, so a map outlives the
// read buffer it was cut from and may travel to another thread.
using FrameMap = platform::StringMap;

// One checked data set, as views into the bytes it was read from.
struct DataSet {
  std::string_view label;
  std::string_view value;
  // Present, possibly empty, only for a data set that carries a timestamp.
  std::optional<std::string_view> timestamp;
};

// Checks and splits one data set: LF, label, separator, [timestamp, separator,]
// value, separator, checksum character, CR.
// - Historic: the separator is whatever byte precedes the checksum character
//   (SP on a meter; HT is split the same way), and the checksum leaves that
//   last separator out.
// - Standard: the separator is HT only, so fields may hold spaces, and the
//   checksum covers the last HT too.
// Logs nothing.
Result<DataSet> ReadDataSet(std::string_view dataSet, Mode mode);

// One frame's label to value map, and the mode its data sets were read in:
// that of the first data set that checked, absent when none did.
struct Frame {
  FrameMap map;
  std::optional<Mode> mode;
};

// Walks one frame, STX through ETX, into a new frame map. Each data set names
// its mode by the separator before its checksum character (HT: standard; any
// other byte: historic), and the first one that checks fixes the frame's mode:
// a data set of the other mode then fails. A data set that fails, or bytes
// where a data set should begin, are logged and left out; the frame keeps the
// rest. Timestamped data sets enter the map in standard mode; in historic mode
// they are logged at INFO and left out. A frame without its ETX (cut short by
// the next STX) keeps its finished data sets and is logged as interrupted.
// Only bytes that do not begin with STX yield an error (kPartialFrame) and no
// frame. `context` is accepted for the logger's calls and not watched.
Result<Frame> ReadFrame(const std::stop_token& context, std::string_view frame,
                        const platform::Logger& logger);

}  // namespace wattlark::linky
