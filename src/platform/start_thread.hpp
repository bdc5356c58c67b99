#pragma once

#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.hpp"

namespace wattlark::platform {

// Starts a thread that runs `task`. A process short of threads, memory or
// address space (RLIMIT_NPROC, RLIMIT_AS, a cgroup's pids.max) cannot make
// one, and std::thread says so by throwing; here it is an error value naming
// the thread: "start mqtt thread: resource temporarily unavailable". `task`
// is gone either way.
template <class Task>
Result<std::thread> StartThread(std::string_view name, Task&& task) {
  try {
    return std::thread(std::forward<Task>(task));
  } catch (const std::system_error& failure) {
    return Fail(
        Error("start " + std::string(name) + " thread: " + SystemReason(failure.code().value())));
  } catch (const std::bad_alloc&) {
    return Fail(Error("start " + std::string(name) + " thread: out of memory"));
  }
}

}  // namespace wattlark::platform
