// What one byte lost, added or replaced on the meter's line costs: at each
// structural position of a three-frame stream, the loss of its byte, and a
// control byte, a separator or a plain byte added before it or in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linky/frame_pieces.hpp"
#include "linky/parser.hpp"
#include "support/tic_frames.hpp"

namespace wattlark::linky {
namespace {

using DataSets = std::vector<std::pair<std::string, std::string>>;

// Every value differs from frame to frame, so a map shows which frame it came from.
const std::vector<DataSets> kFrames{
    {{"BASE", "012345671"}, {"IINST", "001"}, {"PAPP", "00230"}},
    {{"BASE", "012345672"}, {"IINST", "002"}, {"PAPP", "00460"}},
    {{"BASE", "012345673"}, {"IINST", "003"}, {"PAPP", "00690"}},
};

// Where a structural byte of the stream sits, and what it belongs to.
struct Position {
  std::size_t at;
  std::size_t frame;
  std::optional<std::size_t> dataSet;  // none for STX and ETX
  std::string name;
};

// A byte lost, a byte added, or both: a byte replaced by another.
struct Damage {
  std::string stream;
  Position position;
  bool lost;
  std::optional<char> added;
  std::string name;
};

std::string Stream() {
  std::string stream;
  for (const auto& frame : kFrames)
    stream += testing::TicFrame(frame);
  return stream;
}

std::vector<Position> StructuralPositions() {
  std::vector<Position> positions;
  std::size_t at = 0;
  for (std::size_t f = 0; f < kFrames.size(); ++f) {
    const std::string frame = "frame " + std::to_string(f + 1);
    positions.push_back({at++, f, std::nullopt, "STX of " + frame});
    for (std::size_t d = 0; d < kFrames[f].size(); ++d) {
      const auto& [label, value] = kFrames[f][d];
      const std::string of = " of " + label + " in " + frame;
      positions.push_back({at, f, d, "LF" + of});
      positions.push_back({at + 1 + label.size(), f, d, "first separator" + of});
      at += 2 + label.size() + value.size();
      positions.push_back({at, f, d, "second separator" + of});
      positions.push_back({at + 1, f, d, "checksum" + of});
      positions.push_back({at + 2, f, d, "CR" + of});
      at += 3;
    }
    positions.push_back({at++, f, std::nullopt, "ETX of " + frame});
  }
  return positions;
}

std::vector<Damage> SingleByteDamages() {
  const std::string stream = Stream();
  const std::pair<char, const char*> bytes[] = {{kStx, "STX"}, {kEtx, "ETX"}, {kLf, "LF"},
                                                {kCr, "CR"},   {' ', "SP"},   {'x', "x"}};
  std::vector<Damage> damages;
  for (const Position& position : StructuralPositions()) {
    std::string lost = stream;
    lost.erase(position.at, 1);
    damages.push_back({lost, position, true, std::nullopt, "loss of " + position.name});
    for (const auto& [byte, name] : bytes) {
      std::string added = stream;
      added.insert(position.at, 1, byte);
      damages.push_back(
          {added, position, false, byte, std::string(name) + " added before " + position.name});
      if (byte == stream[position.at]) continue;
      std::string replaced = stream;
      replaced[position.at] = byte;
      damages.push_back(
          {replaced, position, true, byte, position.name + " replaced by " + std::string(name)});
    }
  }
  return damages;
}

// The data sets of the damaged frame that must still come through: all but the
// one the damage falls in, save for three cases where more is lost.
DataSets Survivors(const Damage& damage) {
  const Position& p = damage.position;
  const char original = Stream()[p.at];
  // Without its STX a frame's bytes cannot be told from the tail of another.
  if (damage.lost && original == kStx) return {};
  // Without its ETX the last frame has no next STX to end it before the input does.
  if (damage.lost && original == kEtx && p.frame + 1 == kFrames.size()) return {};
  DataSets kept = kFrames[p.frame];
  if (!p.dataSet) return kept;
  // An ETX inside a frame ends it early: what follows has no STX.
  if (damage.added == kEtx) {
    kept.resize(*p.dataSet);
    return kept;
  }
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*p.dataSet));
  return kept;
}

TEST(LineNoise, EveryOtherFrameIsCutWhole) {
  for (const Damage& damage : SingleByteDamages()) {
    const FramePieces got = PiecesOf(damage.stream);
    EXPECT_EQ(got.end, "end of file") << damage.name;
    for (std::size_t f = 0; f < kFrames.size(); ++f) {
      if (f == damage.position.frame) continue;
      EXPECT_EQ(std::ranges::count(got.pieces, testing::TicFrame(kFrames[f])), 1)
          << "frame " << f + 1 << " after " << damage.name;
    }
  }
}

TEST(LineNoise, CostsOnlyTheDataSetItFallsIn) {
  const platform::Logger quiet;
  for (const Damage& damage : SingleByteDamages()) {
    std::vector<FrameMap> maps;
    for (const std::string& piece : PiecesOf(damage.stream).pieces) {
      if (auto frame = ReadFrame(std::stop_token{}, piece, quiet)) {
        maps.push_back(std::move(frame->map));
      }
    }

    // No map mixes two frames or holds a value that was never sent.
    for (const FrameMap& map : maps) {
      EXPECT_TRUE(std::ranges::any_of(kFrames, [&](const DataSets& frame) {
        return std::ranges::all_of(map, [&](const auto& entry) {
          return std::ranges::find(frame, std::pair(entry.first, entry.second)) != frame.end();
        });
      })) << damage.name;
    }
    // Each other frame comes through whole, as one map.
    for (std::size_t f = 0; f < kFrames.size(); ++f) {
      if (f == damage.position.frame) continue;
      const FrameMap whole(kFrames[f].begin(), kFrames[f].end());
      EXPECT_EQ(std::ranges::count(maps, whole), 1)
          << "frame " << f + 1 << " after " << damage.name;
    }
    for (const auto& [label, value] : Survivors(damage)) {
      EXPECT_TRUE(std::ranges::any_of(maps,
                                      [&](const FrameMap& map) {
                                        const auto found = map.find(label);
                                        return found != map.end() && found->second == value;
                                      }))
          << label << " " << value << " lost by " << damage.name;
    }
  }
}

}  // namespace
}  // namespace wattlark::linky
