// Throughput of the frame parser on what a single-phase "base" meter sends,
// with the logger the service runs with: the text handler at INFO, its lines
// thrown away, so that DEBUG records are filtered and ERROR ones formatted.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linky/parser.hpp"
#include "platform/log_handlers.hpp"

namespace {

using wattlark::linky::ReadFrame;
using wattlark::platform::Level;
using wattlark::platform::LevelVar;
using wattlark::platform::Logger;
using wattlark::platform::TextHandler;

char checksum(std::string_view covered) {
  unsigned sum = 0;
  for (const char byte : covered)
    sum += static_cast<unsigned char>(byte);
  return static_cast<char>((sum & 0x3Fu) + 0x20u);
}

// One frame of the base contract; `corrupt` names a data set whose checksum
// character is off by one (none when out of range).
std::string baseFrame(unsigned index, std::size_t corrupt) {
  const std::string base = std::to_string(23456789u + index);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"ADCO", "031762120913"}, {"OPTARIF", "BASE"},
      {"ISOUSC", "30"},         {"BASE", std::string(9 - base.size(), '0') + base},
      {"PTEC", "TH.."},         {"IINST", index % 2 == 0 ? "002" : "011"},
      {"IMAX", "090"},          {"PAPP", index % 2 == 0 ? "00450" : "02530"},
      {"HHPHC", "A"},           {"MOTDETAT", "000000"},
  };
  std::string frame = "\x02";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string covered = fields[i].first + ' ' + fields[i].second;
    char sum = checksum(covered);
    if (i == corrupt) sum = static_cast<char>(sum == 0x5F ? 0x20 : sum + 1);
    frame += '\n' + covered + ' ' + sum + '\r';
  }
  return frame + '\x03';
}

Logger serviceLogger() {
  auto level = std::make_shared<LevelVar>(Level::kInfo);
  return Logger(std::make_shared<TextHandler>([](std::string_view) {}, level)).WithGroup("linky");
}

void runParser(benchmark::State& state, std::size_t corrupt) {
  std::vector<std::string> frames;
  for (unsigned i = 0; i < 64; ++i)
    frames.push_back(baseFrame(i, corrupt));
  const Logger logger = serviceLogger();
  const std::stop_token context;
  std::size_t next = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& frame = frames[next];
    next = (next + 1) % frames.size();
    auto map = ReadFrame(context, frame, logger);
    benchmark::DoNotOptimize(map);
    bytes += static_cast<std::int64_t>(frame.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void BM_ReadFrame(benchmark::State& state) {
  runParser(state, std::size_t(-1));
}
// One data set in every frame fails its checksum and is logged at ERROR.
void BM_ReadFrameBadChecksum(benchmark::State& state) {
  runParser(state, 7);
}

BENCHMARK(BM_ReadFrame);
BENCHMARK(BM_ReadFrameBadChecksum);

}  // namespace

BENCHMARK_MAIN();
