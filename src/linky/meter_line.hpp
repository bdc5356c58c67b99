#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "linky/mode.hpp"
#include "platform/error.hpp"
#include "platform/interruptible_fd.hpp"

namespace wattlark::linky {

// A serial line to a meter, as the reader uses it while it looks for the
// meter's mode: reads that give up at a deadline, a speed that can change,
// and the clock those deadlines are on. A test stands in for it.
class MeterLine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~MeterLine() = default;

  virtual TimePoint Now() const = 0;
  // At least one byte; platform::kNothingYet once `deadline` has passed
  // without one; or the read failure, which ends the reading.
  virtual Result<std::size_t> Read(std::span<char> buffer, TimePoint deadline) = 0;
  // What a change of speed does with the bytes received and not yet read.
  enum class Received { kDrop, kKeep };

  // Runs the line at `mode`'s speed from now on.
  virtual std::optional<Error> SetMode(Mode mode, Received received) = 0;
};

// A real serial line, opened with OpenSerialPort, on the steady clock.
class SerialMeterLine final : public MeterLine {
 public:
  explicit SerialMeterLine(std::shared_ptr<platform::InterruptibleFd> line)
      : line_(std::move(line)) {}

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Result<std::size_t> Read(std::span<char> buffer, TimePoint deadline) override {
    return line_->Read(buffer, deadline);
  }
  std::optional<Error> SetMode(Mode mode, Received received) override;

 private:
  std::shared_ptr<platform::InterruptibleFd> line_;
};

}  // namespace wattlark::linky
