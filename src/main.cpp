// wattlark: reads a Linky meter's tele-information and keeps its values
// (energy indexes of every contract, currents, power, tariff period) current
// on an MQTT broker for Home Assistant.
//
// The entry point: program flags, start-up in a fixed order, the run loop and
// the orderly shutdown. A start-up failure ends the process at once, without
// any exit action; a thread that fails once it runs (its exception, reported
// to the one FatalReport here) ends it with status 255 after the orderly stop.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "application/core/flags.hpp"
#include "application/fatal_end.hpp"
#include "application/forwarder.hpp"
#include "application/startup_failure.hpp"
#include "application/watchdog.hpp"
#include "linky/source.hpp"
#include "mqtt/mqtt.hpp"
#include "platform/default_logger.hpp"
#include "platform/embedded_files.hpp"
#include "platform/exit_actions.hpp"
#include "platform/exit_process.hpp"
#include "platform/exit_request.hpp"
#include "platform/fatal_report.hpp"
#include "platform/flag_set.hpp"
#include "platform/log_handlers.hpp"
#include "platform/machine_id.hpp"
#include "platform/signal_binding.hpp"
#include "platform/url.hpp"

namespace wattlark {
namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kApplicationId = "wattlark";
constexpr const char* kFallbackDeviceId = "wattlark_device_id_1";
constexpr const char* kDefaultBrokerUrl = "mqtt://127.0.0.1:1883";

struct ProgramFlags {
  std::string tty;
  std::string mqtt;
  std::string deviceId;
  bool verbose = false;
};

void DefineProgramFlags(platform::FlagSet& flags, ProgramFlags& values) {
  flags.String(values.tty, "tty", "/dev/ttyUSB0", "path to TTY device to read from");
  flags.String(values.mqtt, "mqtt", kDefaultBrokerUrl, "url to MQTT broker to write to");
  flags.String(values.deviceId, "device-id", "", "optional unique identifier for the device");
  flags.Bool(values.verbose, "verbose", false, "increase logging verbosity");
}

// The "device-id" flag when given; otherwise an id derived from the machine
// identifier, or the fallback constant when that cannot be read.
std::string SettleDeviceId(const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  auto derived = platform::ProtectedMachineId(kApplicationId);
  if (derived) return *derived;
  platform::DefaultLogger().Warn("device id error, using fallback constant",
                                 {platform::Attr::Err(derived.error())});
  return kFallbackDeviceId;
}

// Every refused start ends here, before any exit action could run: the steps
// only report what went wrong, the entry point alone ends the process.
platform::ExitRequest Refuse(const platform::Logger& logger,
                             const application::StartupFailure& failure) {
  logger.Error(failure.message, {platform::Attr::Err(failure.cause)});
  return platform::ExitRequest{.status = failure.status};
}

platform::Logger InstallLogger(bool verbose) {
  auto level = std::make_shared<platform::LevelVar>(platform::Level::kInfo);
  platform::Logger logger(std::make_shared<platform::TextHandler>(platform::StderrSink(), level));
  platform::SetDefaultLogger(logger);
  if (verbose) level->Set(platform::Level::kDebug);
  return logger;
}

// The parts of the running service that its threads use until the process
// ends. They live in main's frame, which the process never leaves: the meter
// and MQTT threads are not waited for, and nothing is destroyed under them.
struct Service {
  // Where the other threads say that they failed; first, as they all use it.
  platform::FatalReport fatal;
  platform::ExitActions exitActions;
  std::optional<platform::SignalBinding> binding;
  std::unique_ptr<application::Forwarder> forwarder;
  std::optional<linky::FrameReceiver> frames;
  bool running = false;  // the run loop has begun
  std::optional<application::Watchdog> watchdog;
};

// The last resort for an exception that no step turned into an error value
// (a process at its RLIMIT_AS: every step reports the failures it can name,
// but any allocation may fail): a clean line and status 255 rather than
// "terminate called" and SIGABRT, and, once running, the orderly stop as far
// as it still goes.
platform::ExitRequest RefuseUncaught(const std::exception_ptr& failure, Service& service) noexcept {
  application::LogFatalError("", platform::ExceptionText(failure));
  if (service.running) {
    try {
      service.exitActions.RunAll();
    } catch (...) {
      application::LogFatalError("orderly stop", platform::ExceptionText(std::current_exception()));
    }
  }
  return platform::ExitRequest{.status = 255};
}

// Starts the service in `service` and runs it until the meter input ends or
// a signal comes; every way out is the request the entry point ends with.
platform::ExitRequest Run(int argc, char** argv, Service& service) {
  platform::FlagSet& flagSet = platform::CommandLine();
  ProgramFlags program;
  DefineProgramFlags(flagSet, program);

  auto legalNotices = platform::EmbeddedFiles().Sub("legal-notices");
  if (!legalNotices) return platform::LogFatal(legalNotices.error());

  application::core::Flags standard;
  standard.Version = kVersion;
  standard.LegalNotices = std::move(*legalNotices);
  standard.Set(flagSet);

  if (auto request = flagSet.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return *request;
  }
  const auto handled = standard.Handle(flagSet);
  if (!handled) return platform::LogFatal(handled.error());
  if (*handled) return **handled;

  const std::string deviceId = SettleDeviceId(program.deviceId);

  auto brokerUrl = platform::Url::Parse(program.mqtt);
  // A URL that parses but that every connection attempt would refuse (port 0)
  // stops the service here rather than failing every 10 seconds.
  const std::optional<Error> urlError =
      brokerUrl ? mqtt::CheckBrokerUrl(*brokerUrl) : brokerUrl.error();
  if (urlError) {
    return Refuse(platform::DefaultLogger(), {.message = "mqtt url error", .cause = *urlError});
  }

  auto prepared = application::Prepare(kVersion, deviceId);
  if (!prepared) return Refuse(platform::DefaultLogger(), prepared.error());

  const platform::Logger logger = InstallLogger(program.verbose);
  logger.Info("configuration", {platform::Attr::Text("tty", program.tty),
                                platform::Attr::Text("mqtt", brokerUrl->Redacted()),
                                platform::Attr::Text("deviceid", deviceId),
                                platform::Attr::Text("version", kVersion)});
  application::WarnIfHomeAssistantIgnores(logger, deviceId);

  auto binding = platform::SignalBinding::Bind(service.fatal);
  if (!binding) {
    return Refuse(logger, {.message = "signal binding error", .cause = binding.error()});
  }
  platform::SignalBinding& signals = service.binding.emplace(std::move(*binding));
  service.exitActions.Schedule([&signals] { signals.Release(); });
  const std::stop_token context = signals.Context();
  // A thread that failed stops the service as a signal would, and the run
  // loop and the meter's threads wake for it.
  std::stop_callback stopOnFatal(service.fatal.Token(),
                                 [stop = signals.Source()]() mutable { stop.request_stop(); });
  application::FatalEnd fatalEnd(service.fatal);

  auto started = application::Start(context, *brokerUrl, logger, *prepared, service.fatal);
  if (!started) return Refuse(logger, started.error());
  application::Forwarder& forwarder = *(service.forwarder = std::move(*started));
  service.exitActions.Schedule([&forwarder, context] { forwarder.Disconnect(context); });

  application::Watchdog& watchdog = service.watchdog.emplace(application::Watchdog::FromEnvironment(
      logger, [&forwarder](auto task) { forwarder.PostToPublisher(std::move(task)); },
      std::chrono::steady_clock::now()));
  auto opened = linky::New(context, program.tty, logger.WithGroup("linky"), service.fatal,
                           watchdog.MeterTurns());
  if (!opened) return Refuse(logger, {.message = "linky error", .cause = opened.error()});
  linky::FrameReceiver& frames = service.frames.emplace(std::move(*opened));
  service.running = true;

  watchdog.Ready();
  for (;;) {
    // The loop turns at the forwarder's next tick even when no frame comes,
    // so that a silent meter shows, and at the watchdog's.
    auto received =
        frames.ReceiveUntil(context, std::min(forwarder.NextTick(), watchdog.NextCheck()));
    watchdog.Check(std::chrono::steady_clock::now());
    if (std::holds_alternative<platform::ChannelCancelled>(received)) {
      if (!service.fatal.Reported()) logger.Info("context done");
      break;
    }
    if (std::holds_alternative<platform::ChannelClosed>(received)) break;
    if (std::holds_alternative<platform::ChannelTimedOut>(received)) {
      forwarder.Tick(context, std::chrono::steady_clock::now());
      continue;
    }
    forwarder.Forward(context, std::get<linky::FrameMap>(received),
                      std::chrono::steady_clock::now());
  }

  fatalEnd.LogOnce();
  watchdog.Stopping();
  logger.Info("exiting");
  service.exitActions.RunAll();
  fatalEnd.LogOnce();
  return fatalEnd.Request(0);
}

}  // namespace
}  // namespace wattlark

int main(int argc, char** argv) {
  // A log line that cannot be written, to a pipe whose reader has gone
  // (`wattlark 2>&1 | tee log` after tee ended), is lost; SIGPIPE's default
  // action would end the service without a word. Ignored here, before any
  // thread starts, it is ignored in all of them.
  ::signal(SIGPIPE, SIG_IGN);
  wattlark::Service service;
  wattlark::platform::ExitRequest request;
  try {
    request = wattlark::Run(argc, argv, service);
  } catch (...) {
    request = wattlark::RefuseUncaught(std::current_exception(), service);
  }
  // The one way out. Ending here, rather than returning from main, leaves the
  // service's parts and the static objects undestroyed under the threads
  // that still use them, and runs no exit action that was not run already.
  wattlark::platform::ExitProcess(request);
}
