#pragma once

#include <memory>
#include <stop_token>

#include "platform/error.hpp"
#include "platform/fatal_report.hpp"

namespace wattlark::platform {

// Binds SIGINT and SIGTERM to a new cancellation context: the first one
// cancels it; later ones are absorbed, so a second Ctrl-C cannot cut an
// orderly shutdown short. Release() restores their default effect.
//
// Bind() blocks both signals in the calling thread, so it must run before any
// other thread is started: threads inherit the mask, and the watcher thread
// takes the signals from a signalfd. Should the watcher fail, it says so to
// `report`, which must outlive the binding.
class SignalBinding {
 public:
  static Result<SignalBinding> Bind(FatalReport& report);

  SignalBinding(SignalBinding&&) noexcept;
  SignalBinding& operator=(SignalBinding&&) noexcept;
  ~SignalBinding();

  std::stop_token Context() const;
  // The stop source behind the context, for whoever must cancel it otherwise.
  std::stop_source Source() const;

  // Stops absorbing the signals and gives them back their default effect in
  // the calling thread. Idempotent.
  void Release();

 private:
  struct State;
  explicit SignalBinding(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wattlark::platform
