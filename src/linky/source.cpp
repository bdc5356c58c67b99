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

#include "linky/frame_reader.hpp"
#include "platform/interruptible_fd.hpp"
#include "platform/start_thread.hpp"

namespace wattlark::linky {
namespace {

using platform::Attr;
using platform::InterruptibleFd;
using platform::Logger;

Result<std::shared_ptr<InterruptibleFd>> openSource(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) < 0) return Fail(SystemError("stat", path, errno));
  if (S_ISREG(status.st_mode)) return platform::OpenForReading(path);
  return platform::OpenSerialPort(path, kHistoricLine);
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

// The reading loop: cuts frames out of `source`, parses each and sends its map,
// until the first read failure, which it logs. It returns early, without a log
// line, when the receiving end is gone. `context` is only passed to the parser.
void readFrames(const std::stop_token& context, InterruptibleFd& source, FrameSender& frames,
                const Logger& logger) {
  FrameReader reader(source);
  for (;;) {
    const auto frame = reader.Next();
    if (!frame) {
      logger.Error("frame read error", {Attr::Err(frame.error())});
      return;
    }
    auto map = ReadFrame(context, *frame, logger);
    if (!map) {
      logger.Error("frame error", {Attr::Err(map.error())});
      continue;
    }
    logger.Debug("frame", {Attr::Map("data", *map)});
    // A receiver that is gone can never take a frame again.
    if (!frames.Send(std::move(*map))) return;
  }
}

// The reader waits behind this gate until the closer is running as well, so a
// failure to start either thread leaves nothing running and nothing open.
enum class Gate { kShut, kOpen, kAbandoned };

}  // namespace

Result<FrameReceiver> New(std::stop_token context, std::string path, Logger logger,
                          platform::FatalReport& fatal,
                          std::shared_ptr<platform::LoopTurns> turns) {
  auto opened = openSource(path);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<InterruptibleFd> source = std::move(*opened);
  if (turns) source->CountTurns(std::move(turns));
  auto [sender, receiver] = platform::MakeChannel<FrameMap>();

  auto gate = std::make_shared<std::atomic<Gate>>(Gate::kShut);
  auto reader = [context, source, frames = std::move(sender), logger, gate, &fatal]() mutable {
    gate->wait(Gate::kShut);
    if (gate->load() == Gate::kOpen) {
      platform::RunReporting(fatal, "meter reader",
                             [&] { readFrames(context, *source, frames, logger); });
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
