#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace wattlark {

// An error value. Every fallible operation returns one beside its result
// (std::expected<T, Error>); nothing is thrown across our interfaces.
//
// Errors have identity: a fixed error such as "partial frame" is one named
// constant, and Is() compares identity, not text, so two errors may share a
// message and still differ. A wrapped error carries its cause, whose identity
// stays reachable through Is().
class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // A new error whose text is `prefix` followed by the cause's text, keeping
  // the cause: Wrap("open config: ", cause).
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& Text() const { return rep_->text; }

  // True when this error is `target` or wraps it, at any depth.
  bool Is(const Error& target) const;

  // Identity comparison of the error values themselves (not their causes).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

template <class T>
struct ResultOf {
  using Type = std::expected<T, Error>;
};
// Left undefined: an operation without a result returns std::optional<Error>,
// empty on success, and a Result<void> would read true in the opposite case.
template <>
struct ResultOf<void>;

template <class T>
using Result = typename ResultOf<T>::Type;

// Shorthand for the failure side of a Result.
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// An error from a system call, with the text Go-style tools and users expect:
// "open /etc/machine-id: no such file or directory".
Error SystemError(std::string_view op, std::string_view path, int errnum);

// The reason text alone, lower case: "no such file or directory".
std::string SystemReason(int errnum);

}  // namespace wattlark
