// The meter's frame and data-set parser on arbitrary bytes.
//
// ReadDataSet sees the input whole. ReadFrame sees it whole too, and as the
// meter source would cut it: from an STX to the next ETX or STX, and the tail
// with an ETX appended. Both are checked against a model
// written from the frame layout, and every log line they write must stay one
// line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "linky/errors.hpp"
#include "linky/parser.hpp"
#include "platform/log_handlers.hpp"
#include "platform/logger.hpp"
#include "support/bytes.hpp"
#include "support/check.hpp"
#include "support/tic_frames.hpp"

namespace wattlark::fuzz {
namespace {

using linky::kCr;
using linky::kEtx;
using linky::kLf;
using linky::kStx;

using testing::TicChecksum;

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkDataSet(std::string_view input) {
  const Result<linky::DataSet> got = linky::ReadDataSet(input, linky::Mode::kHistoric);
  const std::size_t n = input.size();
  const bool shaped = n >= 5 && input.front() == kLf && input.back() == kCr;
  if (!shaped) {
    Check(!got, "a data set without LF ... CR or under 5 bytes is refused");
    return;
  }
  const bool summed = TicChecksum(input.substr(1, n - 4)) == input[n - 2];
  if (!summed) {
    Check(!got && got.error().Is(linky::kChecksumFailed), "a wrong checksum is refused");
    return;
  }
  if (!got) {
    Check(got.error().Is(linky::kMissingDeliminator), "a summed data set fails only for a field");
    // Only one separator: the one before the checksum character, which differs from it.
    const char separator = input[n - 3];
    Check(input.substr(1, n - 3).find(separator) == n - 4, "missing deliminator has one separator");
    return;
  }

  const linky::DataSet& set = *got;
  const char separator = input[n - 3];
  Check(within(set.label, input) && within(set.value, input), "fields are views into the input");
  Check(set.label.find(separator) == std::string_view::npos, "the label holds no separator");
  Check(set.value.find(separator) == std::string_view::npos, "the value holds no separator");
  Check(set.label.data() == input.data() + 1, "the label starts after LF");
  // LF, label, separator, [timestamp, separator,] value, separator: the fields
  // reach the separator before the checksum character, or (when the label took
  // that one) the checksum character's own byte.
  std::string fields = std::string(1, kLf) + std::string(set.label) + separator;
  if (set.timestamp) {
    Check(within(*set.timestamp, input), "the timestamp is a view into the input");
    Check(set.timestamp->find(separator) == std::string_view::npos, "timestamp holds no separator");
    fields += std::string(*set.timestamp) + separator;
  }
  fields += std::string(set.value) + separator;
  Check(input.starts_with(fields), "the fields are the data set's first bytes");
  if (set.timestamp) {
    Check(fields.size() <= n - 2, "three fields end before the checksum character");
  } else {
    Check(fields.size() >= n - 2, "two fields leave nothing before the checksum character");
  }
}

// The frame walk, written from the layout: STX, then data sets, each from an
// LF to the first CR after it unless another LF comes first, then ETX; without
// an ETX the frame was interrupted and keeps what it has. Bytes outside a data
// set are skipped.
struct ModelFrame {
  const Error* error = nullptr;
  linky::FrameMap map;
  std::optional<bool> standard;  // the frame's mode, once a data set checked
};

ModelFrame modelFrame(std::string_view frame) {
  if (frame.empty() || frame.front() != kStx) return {&linky::kPartialFrame, {}, std::nullopt};
  const std::size_t etx = frame.find(kEtx, 1);
  const std::string_view body =
      frame.substr(1, etx == std::string_view::npos ? std::string_view::npos : etx - 1);
  ModelFrame model;
  for (std::size_t at = body.find(kLf); at != std::string_view::npos; at = body.find(kLf, at + 1)) {
    const std::size_t end = body.find(kCr, at);
    if (end == std::string_view::npos || body.find(kLf, at + 1) < end) continue;
    const std::string_view set = body.substr(at, end - at + 1);
    const std::size_t n = set.size();
    if (n < 5) continue;
    // HT before the checksum character: a standard data set, whose checksum
    // covers that HT and whose fields end at HT only.
    const bool standard = set[n - 3] == '\t';
    if (TicChecksum(set.substr(1, standard ? n - 3 : n - 4)) != set[n - 2]) continue;
    const char separator = set[n - 3];
    const std::size_t labelEnd = set.find(separator, 1);
    std::size_t valueEnd = set.find(separator, labelEnd + 1);
    // Not found: missing deliminator. At n - 2: the label took the last
    // separator and the checksum character, equal to it, ends an empty value.
    if (valueEnd == std::string_view::npos) continue;
    // The first data set that checks fixes the frame's mode.
    if (model.standard && *model.standard != standard) continue;
    model.standard = standard;
    std::size_t valueBegin = labelEnd + 1;
    if (valueEnd < n - 3) {
      // A timestamp came first: left out in historic mode, entered in standard.
      if (!standard) continue;
      valueBegin = valueEnd + 1;
      valueEnd = set.find(separator, valueBegin);
    }
    model.map.insert_or_assign(std::string(set.substr(1, labelEnd - 1)),
                               std::string(set.substr(valueBegin, valueEnd - valueBegin)));
  }
  return model;
}

void checkFrame(std::string_view frame, const platform::Logger& logger) {
  const Result<linky::Frame> got = linky::ReadFrame(std::stop_token(), frame, logger);
  const ModelFrame model = modelFrame(frame);
  if (model.error != nullptr) {
    Check(!got && got.error().SameAs(*model.error), "a broken frame fails with its error");
    return;
  }
  Check(got.has_value(), "a frame that begins with STX yields a map");
  Check(got->map == model.map, "the map holds exactly the good data sets of the frame's mode");
  Check(got->mode.has_value() == model.standard.has_value() &&
            (!got->mode || (*got->mode == linky::Mode::kStandard) == *model.standard),
        "the frame's mode is that of its first checked data set");
  for (const auto& [label, value] : got->map) {
    const std::string entry = std::string(1, kLf) + label;
    Check(frame.find(entry) != std::string_view::npos, "a label appears in the frame");
    Check(frame.find(value) != std::string_view::npos, "a value appears in the frame");
  }
}

}  // namespace
}  // namespace wattlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wattlark;
  const std::string_view input = fuzz::AsText(data, size);

  fuzz::checkDataSet(input);

  // Every line is built whole and handed over once; none may be cut by the bytes it quotes.
  const platform::Logger logger(std::make_shared<platform::TextHandler>(
      [](std::string_view line) {
        fuzz::Check(line.ends_with('\n') && line.find('\n') == line.size() - 1,
                    "a log line is one line");
        fuzz::Check(line.find('\r') == std::string_view::npos, "a log line holds no CR");
      },
      std::make_shared<platform::LevelVar>(platform::Level::kDebug)));
  // Whatever the bytes, even with STX and ETX inside.
  fuzz::checkFrame(input, logger);
  // As the meter source cuts them: at every ETX, and again before every STX;
  // the bytes before the first STX of a piece that holds one are dropped.
  std::string_view rest = input;
  for (std::size_t etx; (etx = rest.find(linky::kEtx)) != std::string_view::npos;) {
    std::string_view piece = rest.substr(0, etx + 1);
    rest.remove_prefix(etx + 1);
    if (const std::size_t stx = piece.find(linky::kStx); stx != std::string_view::npos) {
      piece.remove_prefix(stx);
    }
    for (std::size_t next; (next = piece.find(linky::kStx, 1)) != std::string_view::npos;) {
      fuzz::checkFrame(piece.substr(0, next), logger);
      piece.remove_prefix(next);
    }
    fuzz::checkFrame(piece, logger);
  }
  // The tail, closed by an ETX of its own.
  fuzz::checkFrame(std::string(rest) + linky::kEtx, logger);
  return 0;
}
