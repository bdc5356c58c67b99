#include "platform/exit_process.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace wattlark::platform {

void ExitProcess(ExitRequest request) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(request.status);
}

}  // namespace wattlark::platform
