#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace wattlark::platform {

// An unbuffered (rendezvous) channel between one sending and one receiving end:
// Send waits until the receiver has taken the value, so nothing is ever queued.
//
// Lifetime: both ends share the state through a shared_ptr, so either end may
// be destroyed while the other is still in use on another thread. Destroying
// the Receiver makes a pending and every later Send return false, dropping the
// value: nobody can take it any more, and a sender thread that nobody joins must
// not wait forever on a channel that is gone. Destroying the Sender closes the
// channel, so the receiver learns that no more values will come on every way out
// of the sending thread.

struct ChannelClosed {};
struct ChannelCancelled {};
struct ChannelTimedOut {};

// What Receive yields: a value, the channel closed, or the wait cancelled.
template <class T>
using Received = std::variant<T, ChannelClosed, ChannelCancelled>;

// What ReceiveUntil yields: the same, or the deadline passed first.
template <class T>
using ReceivedBy = std::variant<T, ChannelClosed, ChannelCancelled, ChannelTimedOut>;

// Shared by both ends, so that either may go away first.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<T> offered;  // the value a sender is waiting to hand over
  std::uint64_t handOvers = 0;
  bool closed = false;
  bool receiverGone = false;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> MakeChannel();

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    Close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Sender() { Close(); }

  // Waits until the receiver takes `value`. Returns false, and drops the value,
  // when the receiving end is gone or the channel is closed.
  bool Send(T value) {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return !state.offered || state.receiverGone; });
    if (state.receiverGone || state.closed) return false;
    state.offered.emplace(std::move(value));
    const std::uint64_t mine = state.handOvers + 1;
    state.changed.notify_all();
    state.changed.wait(lock, [&] { return state.handOvers >= mine || state.receiverGone; });
    if (state.handOvers >= mine) return true;
    state.offered.reset();
    return false;
  }

  // No more values will come. Idempotent.
  void Close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> MakeChannel();
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    leave();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { leave(); }

  // Waits for the next value, for the channel to close or for `cancel`. When
  // several are ready at once, cancellation wins, then a value, then closing:
  // a value sent before Close is always received before ChannelClosed.
  Received<T> Receive(const std::stop_token& cancel) {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, cancel, [&] { return state.offered || state.closed; });
    if (cancel.stop_requested()) return ChannelCancelled{};
    if (!state.offered) return ChannelClosed{};
    return take<Received<T>>(state);
  }

  // Receive, giving up at `deadline` with ChannelTimedOut when nothing else
  // came first: for a receiver that has other work to do now and then, such
  // as noticing that the sender has gone quiet.
  ReceivedBy<T> ReceiveUntil(const std::stop_token& cancel,
                             std::chrono::steady_clock::time_point deadline) {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    const bool ready = state.changed.wait_until(lock, cancel, deadline,
                                                [&] { return state.offered || state.closed; });
    if (cancel.stop_requested()) return ChannelCancelled{};
    if (!ready) return ChannelTimedOut{};
    if (!state.offered) return ChannelClosed{};
    return take<ReceivedBy<T>>(state);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> MakeChannel();
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

  // Takes the offered value and releases its sender. Called with the lock held.
  template <class Variant>
  static Variant take(ChannelState<T>& state) {
    Variant received(std::in_place_index<0>, std::move(*state.offered));
    state.offered.reset();
    ++state.handOvers;
    state.changed.notify_all();
    return received;
  }

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiverGone = true;
    state_->changed.notify_all();
  }

  std::shared_ptr<ChannelState<T>> state_;
};

// A new channel's two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> MakeChannel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace wattlark::platform
