#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wattlark::testing {

// The checksum character of a data set: the sum of the bytes it covers,
// modulo 64, plus 0x20. In historic mode they are the label, separator and
// value.
inline char TicChecksum(std::string_view covered) {
  unsigned sum = 0;
  for (const char c : covered)
    sum += static_cast<unsigned char>(c);
  return static_cast<char>((sum & 0x3F) + 0x20);
}

// LF label SP value SP checksum CR, with a correct checksum.
inline std::string TicDataSet(std::string_view label, std::string_view value) {
  std::string covered = std::string(label) + " " + std::string(value);
  return "\n" + covered + " " + TicChecksum(covered) + "\r";
}

// STX, the data sets, ETX.
inline std::string TicFrame(const std::vector<std::pair<std::string, std::string>>& dataSets) {
  std::string frame = "\x02";
  for (const auto& [label, value] : dataSets)
    frame += TicDataSet(label, value);
  return frame + "\x03";
}

// A standard-mode frame: STX, then for each data set LF label HT [timestamp
// HT] value HT checksum CR, with a checksum over the label up to and including
// the last HT; then ETX. `timestamps` gives the labels that carry one (DATE,
// SMAXSN) their season letter and date.
inline std::string StandardTicFrame(
    const std::vector<std::pair<std::string, std::string>>& dataSets,
    const std::map<std::string, std::string>& timestamps = {}) {
  std::string frame = "\x02";
  for (const auto& [label, value] : dataSets) {
    std::string covered = label + "\t";
    if (const auto timestamp = timestamps.find(label); timestamp != timestamps.end()) {
      covered += timestamp->second + "\t";
    }
    covered += value + "\t";
    frame += "\n" + covered + TicChecksum(covered) + "\r";
  }
  return frame + "\x03";
}

// A base-contract meter's frame, with the labels the service does not publish
// around the three it does.
inline std::string BaseContractFrame(const std::string& base, const std::string& intensity,
                                     const std::string& power) {
  return TicFrame({{"ADCO", "021728123456"},
                   {"OPTARIF", "BASE"},
                   {"BASE", base},
                   {"PTEC", "TH.."},
                   {"IINST", intensity},
                   {"PAPP", power}});
}

// The label and value of each data set of every whole frame of `capture`
// (STX through ETX; the pieces cut at either end left out) whose checksum is
// right, as the meter's reader sees them: what a capture should make the
// service publish, found without the service's own parser. Historic data sets
// (SP) without a timestamp; standard ones (HT: the checksum covers the last
// HT too) with their value, a timestamp skipped.
inline std::vector<std::map<std::string, std::string>> CheckedFrames(std::string_view capture) {
  std::vector<std::map<std::string, std::string>> frames;
  for (std::size_t stx = capture.find('\x02'); stx != std::string_view::npos;
       stx = capture.find('\x02', stx + 1)) {
    const std::size_t etx = capture.find('\x03', stx);
    if (etx == std::string_view::npos) break;
    std::map<std::string, std::string> frame;
    for (std::size_t lf = capture.find('\n', stx); lf < etx; lf = capture.find('\n', lf + 1)) {
      const std::size_t cr = capture.find('\r', lf);
      if (cr > etx || cr - lf < 4) continue;
      const bool standard = capture[cr - 2] == '\t';
      const std::string_view covered = capture.substr(lf + 1, cr - lf - (standard ? 2 : 3));
      if (TicChecksum(covered) != capture[cr - 1]) continue;
      const char separator = standard ? '\t' : ' ';
      std::vector<std::string_view> fields;
      for (std::size_t at = 0; at < covered.size();) {
        const std::size_t end = std::min(covered.find(separator, at), covered.size());
        fields.push_back(covered.substr(at, end - at));
        at = end + 1;
      }
      if (fields.size() == 2 || (standard && fields.size() == 3)) {
        frame.insert_or_assign(std::string(fields.front()), std::string(fields.back()));
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The bytes of a file, such as a bundled capture.
inline std::string FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace wattlark::testing
