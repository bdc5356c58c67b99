#include "linky/parser.hpp"

#include <cstddef>

#include "linky/errors.hpp"

namespace wattlark::linky {
namespace {

using platform::Attr;

// The checksum character of the bytes it covers: their sum modulo 64, plus
// 0x20. Only the low six bits matter, so an 8-bit running sum is enough.
char checksumOf(std::string_view covered) {
  unsigned char sum = 0;
  for (const char byte : covered)
    sum = static_cast<unsigned char>(sum + byte);
  return static_cast<char>((sum & 0x3F) + 0x20);
}

}  // namespace

Result<DataSet> ReadDataSet(std::string_view dataSet) {
  const std::size_t n = dataSet.size();
  if (n < 5) return Fail(kTooShort);
  if (dataSet.front() != kLf) return Fail(kMissingInitial);
  if (dataSet.back() != kCr) return Fail(kDataSetMissingTerminator);

  // Layout from the end: ... separator, checksum character, CR.
  const std::size_t separatorAt = n - 3;
  const std::size_t checksumAt = n - 2;
  if (checksumOf(dataSet.substr(1, separatorAt - 1)) != dataSet[checksumAt]) {
    return Fail(kChecksumFailed);
  }
  const char separator = dataSet[separatorAt];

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

Result<FrameMap> ReadFrame(const std::stop_token& /*context*/, std::string_view frame,
                           const platform::Logger& logger) {
  if (frame.empty() || frame.front() != kStx) {
    logger.Debug("skipping partial frame without STX");
    return Fail(kPartialFrame);
  }

  FrameMap map;
  std::size_t at = 1;
  for (;;) {
    // The meter source only passes frames that end with ETX; anything else
    // running out early is as broken as a stray byte.
    if (at >= frame.size() || (frame[at] != kEtx && frame[at] != kLf)) {
      return Fail(kMalformedFrame);
    }
    if (frame[at] == kEtx) return map;

    const std::size_t end = frame.find(kCr, at);
    if (end == std::string_view::npos) return Fail(kFrameMissingTerminator);
    const auto dataSet = ReadDataSet(frame.substr(at, end - at + 1));
    at = end + 1;
    if (!dataSet) {
      logger.Error("data set error", {Attr::Err(dataSet.error())});
      continue;
    }

    const std::string_view timestamp = dataSet->timestamp.value_or(std::string_view{});
    logger.Debug("data set",
                 {Attr::Bytes("name", dataSet->label), Attr::Bytes("value", dataSet->value),
                  Attr::Bytes("timestamp", timestamp)});
    if (dataSet->timestamp) {
      logger.Info("data set with timestamp",
                  {Attr::Bytes("name", dataSet->label), Attr::Bytes("value", dataSet->value),
                   Attr::Bytes("timestamp", timestamp)});
      continue;
    }
    map.insert_or_assign(std::string(dataSet->label), std::string(dataSet->value));
  }
}

}  // namespace wattlark::linky
