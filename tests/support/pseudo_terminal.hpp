#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace wattlark::testing {

// A pseudo-terminal pair standing in for the meter's serial line: the program
// under test opens SlavePath() as its TTY, the test writes to the master side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    char name[256] = {};
    // Raw from the start, so bytes written before the program has set the line
    // up arrive unchanged (no CR to LF translation, no echo); and our slave end
    // stays open so that they are kept until the program reads them.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, name, &raw, nullptr) == 0) slavePath_ = name;
    // Kept from the program under test: a master it inherited would keep the
    // line up after CloseMaster.
    for (int fd : {master_, slave_}) {
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ~PseudoTerminal() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Ok() const { return master_ >= 0 && !slavePath_.empty(); }
  const std::string& SlavePath() const { return slavePath_; }
  int MasterFd() const { return master_; }

  bool Write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t written = ::write(master_, bytes.data(), bytes.size());
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // Pulls the cable: the program's reads then fail.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace wattlark::testing
