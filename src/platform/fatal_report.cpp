/*
 * Turns a failure on any thread into two short texts and a stop signal. The first caller claims a
 * flag, copies its texts and publishes them with a release store. Readers check that store with
 * acquire before touching the buffers, so they see nothing or the complete texts.
 */
#include "platform/fatal_report.hpp"

#include <new>

namespace wattlark::platform {
namespace {

std::size_t copyInto(char* buffer, std::size_t capacity, std::string_view text) noexcept {
  std::size_t size = 0;
  for (const char c : text.substr(0, capacity))
    buffer[size++] = c;
  return size;
}

}  // namespace

const char* ExceptionText(const std::exception_ptr& failure) noexcept {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
  if (!failure) return "no exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    // Its what() reads "std::bad_alloc", which says less to a user.
    return "out of memory";
  } catch (const std::exception& exception) {
    // The exception_ptr keeps the object, and its text, alive.
    return exception.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void FatalReport::Report(std::string_view what, const std::exception_ptr& failure) noexcept {
  Report(what, ExceptionText(failure));
}

void FatalReport::Report(std::string_view what, std::string_view cause) noexcept {
  if (claimed_.test_and_set(std::memory_order_acq_rel)) return;
  whatSize_ = copyInto(what_, sizeof what_, what);
  causeSize_ = copyInto(cause_, sizeof cause_, cause);
  // Comes after the copies and before request_stop(), so that whoever Token() wakes finds
  // Reported() true and both texts in place.
  reported_.store(true, std::memory_order_release);
  wake_.request_stop();
}

std::string_view FatalReport::What() const noexcept {
  if (!Reported()) return {};
  return {what_, whatSize_};
}

std::string_view FatalReport::Cause() const noexcept {
  if (!Reported()) return {};
  return {cause_, causeSize_};
}

}  // namespace wattlark::platform
