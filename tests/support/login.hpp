#pragma once

#include <string>

namespace wattlark::testing {

// A user name and password for a peer that asks for one.
struct Login {
  std::string user;
  std::string password;
};

}  // namespace wattlark::testing
