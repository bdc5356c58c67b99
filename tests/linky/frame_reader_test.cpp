#include "linky/frame_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linky/frame_pieces.hpp"

namespace wattlark::linky {
namespace {

const std::string kIinst = "\x02\nIINST 002 Y\r\x03";
const std::string kPapp = "\x02\nPAPP 00450 *\r\x03";

TEST(FrameReader, CutsFramesFromTheLastStxToTheNextEtx) {
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> pieces;
  } cases[] = {
      {"whole frames", kIinst + kPapp, {kIinst, kPapp}},
      {"bytes between frames dropped", "xy" + kIinst + "\n\r " + kPapp + "z", {kIinst, kPapp}},
      // The tail of a frame whose start was missed goes to the parser, which names it.
      {"tail without STX kept", "PP 00450 *\r\x03" + kIinst, {"PP 00450 *\r\x03", kIinst}},
      {"lone ETX", "\x03" + kIinst, {"\x03", kIinst}},
      // A new STX ends the frame under way without its ETX.
      {"lost ETX",
       kIinst.substr(0, kIinst.size() - 1) + kPapp,
       {kIinst.substr(0, kIinst.size() - 1), kPapp}},
      {"STX inside a frame", "\x02\nIIN" + kPapp, {"\x02\nIIN", kPapp}},
      {"two STX", "\x02" + kIinst, {"\x02", kIinst}},
      {"nothing after the last ETX", kIinst + "\x02\nPAPP", {kIinst}},
  };
  for (const auto& c : cases) {
    const FramePieces got = PiecesOf(c.bytes);
    EXPECT_EQ(got.pieces, c.pieces) << c.name;
    EXPECT_EQ(got.end, "end of file") << c.name;
  }
}

// No frame is 4096 bytes long without its ETX: a line that brings that many
// gives no frames at all (a meter in another mode, a wrong speed), whether or
// not they hold an STX, so the reading ends instead of dropping bytes forever.
TEST(FrameReader, EndsTheReadingAfterTheBufferSizeWithoutEtx) {
  const std::size_t size = FrameReader::kBufferSize;
  // Behind the first frame, every STX ends an empty frame until the limit.
  std::vector<std::string> emptyFrames{kIinst};
  emptyFrames.insert(emptyFrames.end(), size / 2 - 1, "\x02");
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> pieces;
    std::string end;
  } cases[] = {
      {"bytes without STX",
       kIinst + std::string(size, 'x') + kPapp,
       {kIinst},
       "no ETX within 4096 bytes"},
      {"frames cut by STX", kIinst + std::string(size / 2, '\x02') + std::string(size / 2, 'x'),
       emptyFrames, "no ETX within 4096 bytes"},
      {"ETX as the 4096th byte",
       std::string(size - 1, 'x') + "\x03" + kIinst,
       {std::string(size - 1, 'x') + "\x03", kIinst},
       "end of file"},
  };
  for (const auto& c : cases) {
    const FramePieces got = PiecesOf(c.bytes);
    EXPECT_EQ(got.pieces, c.pieces) << c.name;
    EXPECT_EQ(got.end, c.end) << c.name;
  }
}

}  // namespace
}  // namespace wattlark::linky
