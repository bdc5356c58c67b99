#include "platform/error.hpp"

#include <cstring>

#include "platform/lower_initial.hpp"

namespace wattlark {

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + cause.Text().size());
  text.append(prefix).append(cause.Text());
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

bool Error::Is(const Error& target) const {
  for (const Rep* rep = rep_.get(); rep != nullptr; rep = rep->cause.get()) {
    if (rep == target.rep_.get()) return true;
  }
  return false;
}

std::string SystemReason(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string reason = ::strerror_r(errnum, buffer, sizeof buffer);
  // glibc capitalises its messages; the conventional form in error chains is lower case.
  platform::LowerInitialUnlessAcronym(reason);
  return reason;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(SystemReason(errnum));
  return Error(std::move(text));
}

}  // namespace wattlark
