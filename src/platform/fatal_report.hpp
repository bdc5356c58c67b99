#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <stop_token>
#include <string_view>
#include <utility>

namespace wattlark::platform {

// Where a thread says that it cannot go on: an exception escaped its body, or
// a loop it runs for the whole process. Such a thread is gone for good, and a
// service that goes on without it reads the meter and publishes nothing, or
// can no longer be stopped; so the entry point, which owns the report, wakes
// and ends the process with the orderly steps that can still run.
//
// Report is meant for a process short of memory: it neither allocates nor
// throws, and keeps its texts in fixed buffers (cut when longer).
class FatalReport {
 public:
  // Keeps the first report (a second failure is most often the first one's
  // consequence) and wakes Token(). Any thread.
  void Report(std::string_view what, const std::exception_ptr& failure) noexcept;
  void Report(std::string_view what, std::string_view cause) noexcept;

  bool Reported() const noexcept { return reported_.load(std::memory_order_acquire); }
  // What failed ("mqtt thread") and why ("out of memory"); empty until Reported.
  std::string_view What() const noexcept;
  std::string_view Cause() const noexcept;

  // Cancelled by the first report.
  std::stop_token Token() const noexcept { return wake_.get_token(); }

 private:
  std::atomic_flag claimed_;
  std::atomic<bool> reported_{false};
  char what_[64]{};
  std::size_t whatSize_ = 0;
  char cause_[256]{};
  std::size_t causeSize_ = 0;
  std::stop_source wake_;
};

// The text of an exception, without allocating: "out of memory" for
// std::bad_alloc, what() for another std::exception.
const char* ExceptionText(const std::exception_ptr& failure) noexcept;

// Runs `body`, the whole of a thread or of a loop that must not end; an
// exception that escapes it goes to `report` as `what` failing, rather than
// to std::terminate (a thread's) or nowhere (an io_context's).
template <class Body>
void RunReporting(FatalReport& report, std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    report.Report(what, std::current_exception());
  }
}

}  // namespace wattlark::platform
