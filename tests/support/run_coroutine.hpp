#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace wattlark::testing {

// Runs `task` on `io` (on this thread) until it finishes or `bound` passes,
// so a test body can await one step at a time. Returns the task's value, or
// nothing when it did not finish in time (the test should then fail); an
// exception from the task is rethrown here.
namespace detail {
// co_spawn needs a default-constructible result; Result<T> may not be one.
template <class T>
boost::asio::awaitable<std::optional<T>> optionalResult(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
std::optional<T> RunFor(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, detail::optionalResult(std::move(task)),
                        [&](std::exception_ptr error, std::optional<T> value) {
                          done = true;
                          failure = error;
                          result = std::move(value);
                        });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  io.restart();
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return done ? std::move(result) : std::nullopt;
}

// The same for a task without a value: true when it finished in time.
inline bool RunFor(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    done = true;
    failure = error;
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  io.restart();
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace wattlark::testing
