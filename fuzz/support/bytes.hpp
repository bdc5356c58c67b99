#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace wattlark::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts `bytes` into pieces of 1 to 16 bytes, mostly short ones, in a pattern
// that depends on the bytes themselves: the same input is always cut the same
// way, so a crash replays, and different inputs reach different cuts.
inline std::vector<std::string_view> Chunks(std::string_view bytes) {
  std::uint32_t state = 2166136261u;  // FNV-1a over the input seeds the cuts
  for (const char byte : bytes)
    state = (state ^ static_cast<unsigned char>(byte)) * 16777619u;
  std::vector<std::string_view> chunks;
  while (!bytes.empty()) {
    state = state * 1664525u + 1013904223u;
    const std::size_t want = (state >> 28) < 12 ? 1 + (state >> 24) % 4 : 1 + (state >> 24) % 16;
    const std::size_t size = want < bytes.size() ? want : bytes.size();
    chunks.push_back(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  return chunks;
}

}  // namespace wattlark::fuzz
