#include "linky/parser.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "linky/errors.hpp"

namespace wattlark::linky {
namespace {

using platform::Attr;

constexpr std::array kDataSetEndBytes{kCr, kLf};
constexpr std::string_view kDataSetEnds(kDataSetEndBytes.data(), kDataSetEndBytes.size());

// The checksum character of the bytes it covers: their sum modulo 64, plus
// 0x20. Only the low six bits matter, so an 8-bit running sum is enough.
char checksumOf(std::string_view covered) {
  unsigned char sum = 0;
  for (const char byte : covered)
    sum = static_cast<unsigned char>(sum + byte);
  return static_cast<char>((sum & 0x3F) + 0x20);
}

// The mode a data set declares by the byte before its checksum character.
Mode modeNamedBy(std::string_view dataSet) {
  return dataSet.size() >= 3 && dataSet[dataSet.size() - 3] == kHt ? Mode::kStandard
                                                                   : Mode::kHistoric;
}

}  // namespace

Result<DataSet> ReadDataSet(std::string_view dataSet, Mode mode) {
  const std::size_t n = dataSet.size();
  if (n < 5) return Fail(kTooShort);
  if (dataSet.front() != kLf) return Fail(kMissingInitial);
  if (dataSet.back() != kCr) return Fail(kDataSetMissingTerminator);

  // Layout from the end: ... separator, checksum character, CR.
  const std::size_t separatorAt = n - 3;
  const std::size_t checksumAt = n - 2;
  const bool standard = mode == Mode::kStandard;
  const std::size_t coveredEnd = standard ? separatorAt + 1 : separatorAt;
  if (checksumOf(dataSet.substr(1, coveredEnd - 1)) != dataSet[checksumAt]) {
    return Fail(kChecksumFailed);
  }
  const char separator = standard ? kHt : dataSet[separatorAt];
  // A standard data set that checks but does not end its fields with HT.
  if (dataSet[separatorAt] != separator) return Fail(kMissingDeliminator);

  // Found at the latest at separatorAt.
  const std::size_t labelEnd = dataSet.find(separator, 1);
  const std::size_t fieldEnd = dataSet.find(separator, labelEnd + 1);
  if (fieldEnd == std::string_view::npos) return Fail(kMissingDeliminator);

  DataSet result{.label = dataSet.substr(1, labelEnd - 1),
                 .value = dataSet.substr(labelEnd + 1, fieldEnd - labelEnd - 1),
                 .timestamp = std::nullopt};
  if (fieldEnd < separatorAt) {
    // A third field: the second one was a timestamp. Anything after the value
    // and before the checksum character is ignored.
    const std::size_t valueEnd = dataSet.find(separator, fieldEnd + 1);  // <= separatorAt
    result.timestamp = result.value;
    result.value = dataSet.substr(fieldEnd + 1, valueEnd - fieldEnd - 1);
  }
  return result;
}

Result<Frame> ReadFrame(const std::stop_token& /*context*/, std::string_view frame,
                        const platform::Logger& logger) {
  if (frame.empty() || frame.front() != kStx) {
    logger.Debug("skipping partial frame without STX");
    return Fail(kPartialFrame);
  }

  // The frame ends at its ETX; without one, the next frame's STX cut it short.
  const std::size_t etx = frame.find(kEtx, 1);
  const bool interrupted = etx == std::string_view::npos;
  const std::string_view body = frame.substr(1, interrupted ? frame.size() - 1 : etx - 1);

  // Each LF starts a data set and the first CR or LF after it ends it, so a
  // byte lost or added on the line costs the data set it falls in and no
  // other. A frame with a damaged data set is still forwarded with its good
  // ones, as when one fails its checksum: each checked on its own, they are as
  // trustworthy as in an undamaged frame, and none can come from another
  // frame, since the reader cuts at every STX.
  Frame read;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body[at] != kLf) {
      // Where a data set should begin: a stray byte, or a data set whose LF was lost.
      const std::size_t next = std::min(body.find(kLf, at), body.size());
      if (!interrupted || next < body.size()) {
        logger.Error("data set error", {Attr::Err(kMalformedFrame)});
      }
      at = next;
      continue;
    }
    const std::size_t end = body.find_first_of(kDataSetEnds, at + 1);
    if (end == std::string_view::npos || body[end] == kLf) {
      // What an interruption cut short is reported with the frame, below.
      if (!interrupted || end != std::string_view::npos) {
        logger.Error("data set error", {Attr::Err(kDataSetMissingTerminator)});
      }
      at = std::min(end, body.size());
      continue;
    }
    const std::string_view bytes = body.substr(at, end - at + 1);
    at = end + 1;
    const Mode mode = modeNamedBy(bytes);
    auto dataSet = ReadDataSet(bytes, mode);
    if (dataSet && read.mode.value_or(mode) != mode) dataSet = Fail(kOtherMode);
    if (!dataSet) {
      logger.Error("data set error", {Attr::Err(dataSet.error())});
      continue;
    }
    read.mode = mode;

    const std::string_view timestamp = dataSet->timestamp.value_or(std::string_view{});
    logger.Debug("data set",
                 {Attr::Bytes("name", dataSet->label), Attr::Bytes("value", dataSet->value),
                  Attr::Bytes("timestamp", timestamp)});
    if (dataSet->timestamp && mode == Mode::kHistoric) {
      logger.Info("data set with timestamp",
                  {Attr::Bytes("name", dataSet->label), Attr::Bytes("value", dataSet->value),
                   Attr::Bytes("timestamp", timestamp)});
      continue;
    }
    read.map.insert_or_assign(std::string(dataSet->label), std::string(dataSet->value));
  }
  // Its finished data sets are as good as any: losing the ETX costs nothing.
  if (interrupted) logger.Error("frame error", {Attr::Err(kInterruptedFrame)});
  return read;
}

}  // namespace wattlark::linky
