#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wattlark::testing {

// The checksum character of a historic-mode data set: the sum of the label,
// separator and value bytes, modulo 64, plus 0x20.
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

}  // namespace wattlark::testing
