#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wattlark::testing {

// The passwords a test's program or log must never show, and the check that
// it does not. Each URL password counts as given and percent-decoded: the
// service may log either. Passwords shorter than 4 bytes are left out: they
// would turn up in ordinary text.
class Secrets {
 public:
  // Adds the password of `text` if it is a URL that has one.
  void AddUrl(std::string_view text);
  // Adds the password of every URL among a command's arguments ("-mqtt URL"
  // as well as "-mqtt=URL") and of the proxy variables among `environment`
  // (all_proxy, http_proxy, https_proxy, either case; "NAME=value" entries).
  void AddCommand(const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment);

  // True when `text` shows one of the passwords.
  bool ShownIn(std::string_view text) const;

 private:
  std::vector<std::string> passwords_;
};

}  // namespace wattlark::testing
