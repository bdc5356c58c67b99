#include "linky/source.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "linky/errors.hpp"
#include "linky/frame_reader.hpp"
#include "linky/meter_line.hpp"
#include "linky/mode_search.hpp"
#include "platform/interruptible_fd.hpp"
#include "platform/start_thread.hpp"

namespace wattlark::linky {
namespace {

using platform::Attr;
using platform::InterruptibleFd;
using platform::Logger;

// The opened input, and whether it is a serial line (else a capture file).
struct Input {
  std::shared_ptr<InterruptibleFd> source;
  bool serial = false;
};

Result<Input> openSource(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) < 0) return Fail(SystemError("stat", path, errno));
  const bool serial = !S_ISREG(status.st_mode);
  auto opened = serial ? platform::OpenSerialPort(path, LineOf(Mode::kHistoric))
                       : platform::OpenForReading(path);
  if (!opened) return Fail(opened.error());
  return Input{.source = std::move(*opened), .serial = serial};
}

void closeWhenCancelled(const std::stop_token& context, const std::string& path,
                        InterruptibleFd& source, const Logger& logger) {
  // A token that can never be cancelled leaves nothing to wait for.
  if (!context.stop_possible()) return;
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, context, [] { return false; });

  logger.Debug("closing", {Attr::Text("path", path)});
  if (const auto error = source.Close()) logger.Error("close error", {Attr::Err(*error)});
}

template <class Task>
std::optional<Error> startDetached(Task task) {
  auto thread = platform::StartThread("meter", std::move(task));
  if (!thread) return thread.error();
  thread->detach();
  return std::nullopt;
}

// Parses a frame cut from the input and logs it; nothing when it is dropped.
std::optional<Frame> parse(const std::stop_token& context, std::string_view bytes,
                           const Logger& logger) {
  auto frame = ReadFrame(context, bytes, logger);
  if (!frame) {
    logger.Error("frame error", {Attr::Err(frame.error())});
    return std::nullopt;
  }
  logger.Debug("frame", {Attr::Map("data", frame->map)});
  return std::move(*frame);
}

// Says which mode the meter speaks whenever that changes, or is found again
// after a search.
class ModeAnnouncer {
 public:
  void Heard(Mode mode, std::optional<int> baud, const Logger& logger) {
    if (said_ && mode == last_) return;
    said_ = true;
    last_ = mode;
    if (baud) {
      logger.Info("meter mode", {Attr::Text("mode", NameOf(mode)), Attr::Int("baud", *baud)});
    } else {
      logger.Info("meter mode", {Attr::Text("mode", NameOf(mode))});
    }
  }
  void Forget() { said_ = false; }

 private:
  // Not an optional: GCC sees one of an enum as maybe uninitialized here.
  bool said_ = false;
  Mode last_ = Mode::kHistoric;
};

// The reading loop of a capture file: cuts frames out of `source`, parses
// each and sends its map, until the first read failure, which it logs. The
// content alone tells the mode. It returns early, without a log line, when
// the receiving end is gone. `context` is only passed to the parser.
void readCapture(const std::stop_token& context, InterruptibleFd& source, FrameSender& frames,
                 const Logger& logger) {
  FrameReader reader(source);
  ModeAnnouncer announcer;
  for (;;) {
    const auto bytes = reader.Next();
    if (!bytes) {
      logger.Error("frame read error", {Attr::Err(bytes.error())});
      return;
    }
    auto frame = parse(context, *bytes, logger);
    if (!frame) continue;
    if (frame->mode) announcer.Heard(*frame->mode, std::nullopt, logger);
    // A receiver that is gone can never take a frame again.
    if (!frames.Send(std::move(frame->map))) return;
  }
}

}  // namespace

void ReadSearchingMode(const std::stop_token& context, MeterLine& line, FrameSender& frames,
                       const Logger& logger) {
  ModeSearch search(line.Now());
  ModeAnnouncer announcer;
  // A read that gives up at the search's deadline lets the search act on a
  // silent line; one that finds the deadline passed does not read at all, so
  // a line that gives bytes but never a frame cannot keep the search waiting.
  FrameReader reader([&](std::span<char> buffer) -> Result<std::size_t> {
    const auto deadline = search.Deadline();
    if (line.Now() >= deadline) return Fail(platform::kNothingYet);
    return line.Read(buffer, deadline);
  });
  for (;;) {
    const auto bytes = reader.Next();
    std::optional<Frame> frame;
    if (bytes) {
      frame = parse(context, *bytes, logger);
    } else if (bytes.error().SameAs(kFrameTooLong)) {
      // At the wrong speed the line gives garbage, not frames: no reason to
      // give up on it while the other speed is still to be tried.
      logger.Error("frame read error", {Attr::Err(bytes.error())});
      reader.Drop();
    } else if (!bytes.error().SameAs(platform::kNothingYet)) {
      logger.Error("frame read error", {Attr::Err(bytes.error())});
      return;
    }

    if (frame && frame->mode) {
      // Bytes after a frame that checked are kept: they came at a speed
      // that works.
      if (const auto speed = search.Checked(line.Now(), *frame->mode)) {
        if (const auto error = line.SetMode(*speed, MeterLine::Received::kKeep)) {
          logger.Error("frame read error", {Attr::Err(*error)});
          return;
        }
      }
      announcer.Heard(*frame->mode, LineOf(search.Line()).baud, logger);
    } else if (const auto step = search.Elapsed(line.Now()); step.trySpeed) {
      // Logged once the line has switched: bytes sent after these lines
      // are read at the new speed, none dropped with the old one's.
      const Mode mode = *step.trySpeed;
      if (const auto error = line.SetMode(mode, MeterLine::Received::kDrop)) {
        logger.Error("frame read error", {Attr::Err(*error)});
        return;
      }
      reader.Drop();
      if (step.searchStarted) {
        announcer.Forget();
        logger.Info("looking for the meter mode");
      }
      logger.Debug("trying meter mode",
                   {Attr::Text("mode", NameOf(mode)), Attr::Int("baud", LineOf(mode).baud)});
    }
    if (frame && !frames.Send(std::move(frame->map))) return;
  }
}

namespace {

// The reader waits behind this gate until the closer is running as well, so a
// failure to start either thread leaves nothing running and nothing open.
enum class Gate { kShut, kOpen, kAbandoned };

}  // namespace

Result<FrameReceiver> New(std::stop_token context, std::string path, Logger logger,
                          platform::FatalReport& fatal,
                          std::shared_ptr<platform::LoopTurns> turns) {
  auto opened = openSource(path);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<InterruptibleFd> source = opened->source;
  const bool serial = opened->serial;
  if (turns) source->CountTurns(std::move(turns));
  auto [sender, receiver] = platform::MakeChannel<FrameMap>();

  auto gate = std::make_shared<std::atomic<Gate>>(Gate::kShut);
  auto reader = [context, source, serial, frames = std::move(sender), logger, gate,
                 &fatal]() mutable {
    gate->wait(Gate::kShut);
    if (gate->load() == Gate::kOpen) {
      platform::RunReporting(fatal, "meter reader", [&] {
        if (!serial) return readCapture(context, *source, frames, logger);
        SerialMeterLine line(source);
        ReadSearchingMode(context, line, frames, logger);
      });
    }
    frames.Close();
  };
  if (auto error = startDetached(std::move(reader))) {
    source->Close();
    return Fail(*error);
  }
  auto closer = [context, path, source, logger, &fatal] {
    platform::RunReporting(fatal, "meter closer",
                           [&] { closeWhenCancelled(context, path, *source, logger); });
  };
  if (auto error = startDetached(std::move(closer))) {
    source->Close();
    gate->store(Gate::kAbandoned);
    gate->notify_one();
    return Fail(*error);
  }
  gate->store(Gate::kOpen);
  gate->notify_one();
  return std::move(receiver);
}

}  // namespace wattlark::linky
