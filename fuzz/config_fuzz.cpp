// The configuration reader on arbitrary bytes, against a flag set with
// boolean and string flags, both before and after the command line is parsed.
//
// The same bytes go in once whole and once in small reads of varying size:
// the results must agree with each other and with a model of the format that
// cuts lines by itself, so the reader's buffering cannot change what a file says.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "application/core/config.hpp"
#include "platform/flag_set.hpp"
#include "platform/utf8.hpp"
#include "support/bytes.hpp"
#include "support/check.hpp"

namespace wattlark::fuzz {
namespace {

constexpr std::size_t kLongestLine = 65535;

// The program's flags, as the entry point defines them.
struct Flags {
  bool verbose = false;
  bool legal = false;
  std::string tty;
  std::string mqtt;
  std::string deviceId;
  std::string config;
  std::ostringstream output;  // usage and parse messages stay out of the fuzzer's log
  platform::FlagSet set{"wattlark"};

  explicit Flags(bool parsed) {
    set.SetOutput(output);
    set.Bool(verbose, "verbose", false, "log debug lines");
    set.Bool(legal, "legal", false, "show legal notices");
    set.String(tty, "tty", "/dev/ttyUSB0", "serial line");
    set.String(mqtt, "mqtt", "tcp://localhost:1883", "broker URL");
    set.String(deviceId, "device-id", "", "device id");
    set.String(config, "config", "", "configuration file");
    // A command line that moves "tty" away from its default and sets "verbose"
    // to what is its default anyway (which counts as not given).
    if (parsed) set.Parse({"-tty=/dev/ttyAMA0", "-verbose=false"});
  }

  std::map<std::string, std::string> Values() const {
    std::map<std::string, std::string> values;
    for (const char* name : {"verbose", "legal", "tty", "mqtt", "device-id", "config"})
      values[name] = set.Lookup(name)->Value();
    return values;
  }
};

class ChunkedStream final : public application::core::ByteStream {
 public:
  explicit ChunkedStream(std::string_view bytes) : chunks_(Chunks(bytes)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (next_ == chunks_.size()) return 0;
    std::string_view& chunk = chunks_[next_];
    const std::size_t n = std::min(buffer.size(), chunk.size());
    chunk.copy(buffer.data(), n);
    chunk.remove_prefix(n);
    if (chunk.empty()) ++next_;
    return n;
  }

 private:
  std::vector<std::string_view> chunks_;
  std::size_t next_ = 0;
};

struct Outcome {
  std::optional<std::string> failure;
  std::int64_t line = 0;
  std::map<std::string, std::string> values;
};

Outcome outcomeOf(const std::optional<application::core::ConfigFailure>& failure,
                  const Flags& flags) {
  Outcome outcome{.failure = std::nullopt, .line = 0, .values = flags.Values()};
  if (failure) {
    outcome.failure = application::core::FailureText(*failure);
    if (const auto* error = std::get_if<application::core::ConfigError>(&*failure))
      outcome.line = error->Line;
  }
  return outcome;
}

// The format, applied line by line to a flag set of its own.
Outcome model(std::string_view bytes, bool parsed) {
  Flags flags(parsed);
  std::int64_t number = 0;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    std::string_view raw = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    ++number;
    if (raw.size() > kLongestLine) {
      return {.failure = "line " + std::to_string(number) + " is longer than 65535 bytes",
              .line = number,
              .values = flags.Values()};
    }
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = platform::TrimUnicodeSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return {.failure = "missing equals: " + std::string(line),
              .line = number,
              .values = flags.Values()};
    }
    const std::string_view name = platform::TrimUnicodeSpace(line.substr(0, equals));
    std::string_view value = platform::TrimUnicodeSpace(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    } else if (value == "\"") {
      value = "";
    }
    const platform::Flag* flag = flags.set.Lookup(name);
    if (parsed && flag != nullptr && flag->Value() != flag->Default()) continue;
    if (flag == nullptr) {
      return {.failure = "no such flag -" + std::string(name), .line = 0, .values = flags.Values()};
    }
    if (std::optional<Error> error = flags.set.Set(name, value)) {
      return {.failure = error->Text(), .line = 0, .values = flags.Values()};
    }
  }
  return {.failure = std::nullopt, .line = 0, .values = flags.Values()};
}

void checkSame(const Outcome& got, const Outcome& want, std::string_view what) {
  Check(got.failure == want.failure, what);
  Check(got.line == want.line, what);
  Check(got.values == want.values, what);
}

void run(std::string_view bytes, bool parsed) {
  Flags whole(parsed);
  const Outcome fromWhole = outcomeOf(application::core::ApplyConfig(whole.set, bytes), whole);

  Flags pieces(parsed);
  ChunkedStream stream(bytes);
  const Outcome fromPieces = outcomeOf(application::core::ApplyConfig(pieces.set, stream), pieces);

  checkSame(fromPieces, fromWhole, "small reads give what one read gives");
  checkSame(fromWhole, model(bytes, parsed), "the reader follows the file format");
  if (parsed) Check(whole.tty == "/dev/ttyAMA0", "the command line wins over the file");
}

}  // namespace
}  // namespace wattlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = wattlark::fuzz::AsText(data, size);
  wattlark::fuzz::run(bytes, false);
  wattlark::fuzz::run(bytes, true);
  return 0;
}
