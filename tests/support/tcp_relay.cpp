/*
 * Forwards loopback TCP connections to a server port and can pause, silence or cut them on the
 * way. One thread in run() owns the links and does their reading and writing, so they need no
 * lock. Other threads leave requests under mutex_, write a byte to the wake pipe and sleep on
 * applied_ until that thread has taken them over at the top of a round. The tap runs on the
 * relay's thread too, so it must not call setPaused() or SilenceOpenLinks(), which would wait for
 * their own thread.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace wattlark::testing {
namespace {

// A connection to the server, or -1 when it does not accept.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// A client connection and its server connection. pending[i] holds what was
// read from fd[i] and not yet written to the other; silent[i] stops what
// comes from fd[i] (it is neither read nor written on).
struct Link {
  std::array<int, 2> fd;
  std::size_t index = 0;
  std::array<std::string, 2> pending{};
  std::array<bool, 2> silent{};
  bool dead = false;
  // Set once the tap asks for a cut: the link dies when the bytes still let through have been
  // written to the server's socket.
  bool cutWhenWritten = false;

  short events(std::size_t side) const {
    int wanted = 0;
    // A side is read only once its last bytes have been passed on, so a slow receiver holds back
    // the sender instead of filling memory. With 3 bytes in pending[0] and none in pending[1],
    // fd[0] waits for nothing and fd[1] for POLLOUT.
    if (pending[side].empty() && !silent[side]) wanted |= POLLIN;
    if (!pending[1 - side].empty() && !silent[1 - side]) wanted |= POLLOUT;
    return static_cast<short>(wanted);
  }

  void readFrom(std::size_t side, const TcpRelay::ClientTap& tap) {
    char chunk[16384];
    const ssize_t n = ::read(fd[side], chunk, sizeof chunk);
    if (n > 0) {
      const std::string_view bytes(chunk, static_cast<std::size_t>(n));
      if (side == 0 && tap) {
        auto passage = tap(index, bytes);
        pending[side].append(passage.forward);
        cutWhenWritten = cutWhenWritten || passage.cut;
        // With nothing left to write, writeTo() will not run to end the link, so it ends here.
        if (cutWhenWritten && pending[side].empty()) dead = true;
      } else {
        pending[side].append(bytes);
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      dead = true;
    }
  }

  void writeTo(std::size_t side) {
    std::string& out = pending[1 - side];
    const ssize_t n = ::send(fd[side], out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send() may take only a part: of 10 bytes with 6 sent, 4 stay, and the side they came from
      // is not read until they are gone.
      out.erase(0, static_cast<std::size_t>(n));
      if (cutWhenWritten && pending[0].empty()) dead = true;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      dead = true;
    }
  }
};

}  // namespace

TcpRelay::TcpRelay(std::uint16_t serverPort, ClientTap tap)
    : serverPort_(serverPort), tap_(std::move(tap)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("tcp relay: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  {
    const std::lock_guard lock(mutex_);
    // Set before the wake byte is written; the other way round the thread could drain the byte,
    // see the old value and sleep again.
    stopping_ = true;
  }
  (void)::write(wakePipe_[1], "x", 1);
  thread_.join();
  for (int fd : {listenFd_, wakePipe_[0], wakePipe_[1]})
    ::close(fd);
}

std::size_t TcpRelay::Accepted() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

void TcpRelay::setPaused(bool paused) {
  std::unique_lock lock(mutex_);
  pauseWanted_ = paused;
  (void)::write(wakePipe_[1], "x", 1);
  if (!applied_.wait_for(lock, std::chrono::seconds(5), [&] { return paused_ == paused; })) {
    throw std::runtime_error("tcp relay: its thread does not answer");
  }
}

void TcpRelay::SilenceOpenLinks(Direction direction) {
  std::unique_lock lock(mutex_);
  silenceWanted_.push_back(direction);
  const std::size_t request = ++silenceRequested_;
  (void)::write(wakePipe_[1], "x", 1);
  // One round may take several requests, so a caller waits for its number or a higher one: with 1
  // and 2 pending together, silenceApplied_ jumps to 2 and releases both.
  if (!applied_.wait_for(lock, std::chrono::seconds(5),
                         [&] { return silenceApplied_ >= request; })) {
    throw std::runtime_error("tcp relay: its thread does not answer");
  }
}

void TcpRelay::run() {
  std::vector<Link> links;
  std::vector<pollfd> polls;
  for (;;) {
    bool paused = false;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
      paused_ = pauseWanted_;
      paused = paused_;
      for (const Direction direction : silenceWanted_) {
        // Only links already accepted are silenced; later ones start with both directions open.
        for (auto& link : links)
          link.silent[direction == Direction::kToServer ? 0 : 1] = true;
      }
      silenceWanted_.clear();
      silenceApplied_ = silenceRequested_;
    }
    applied_.notify_all();

    polls.clear();
    polls.push_back({.fd = wakePipe_[0], .events = POLLIN, .revents = 0});
    if (!paused) {
      polls.push_back({.fd = listenFd_, .events = POLLIN, .revents = 0});
      for (const auto& link : links) {
        // A side with nothing to wait for stays out of the poll: a hang-up
        // there must not wake it over and over.
        for (std::size_t side = 0; side < 2; ++side) {
          const short events = link.events(side);
          polls.push_back({.fd = events != 0 ? link.fd[side] : -1, .events = events, .revents = 0});
        }
      }
    }
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polls[0].revents != 0) {
      char drained[64];
      while (::read(wakePipe_[0], drained, sizeof drained) > 0) {
      }
    }
    // `polls` holds just the wake pipe here, so the lookups below would run past its end.
    if (paused) continue;

    // Links first: their entries in `polls` follow the listener's, in order.
    for (std::size_t i = 0; i < links.size(); ++i) {
      for (std::size_t side = 0; side < 2; ++side) {
        // Unused sides keep their slot with a descriptor of -1, which makes this index hold: side
        // 1 of link 1 is entry 5.
        const pollfd& p = polls[2 + 2 * i + side];
        // A hang-up or error counts as readable, so that read() can report it and mark the link
        // dead.
        if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
          links[i].readFrom(side, tap_);
        }
        if (!links[i].dead && (p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) {
          links[i].writeTo(side);
        }
      }
    }
    // Dead links go only after the loop, since removing one would shift the others against their
    // entries in `polls`.
    std::erase_if(links, [](const Link& link) {
      if (!link.dead) return false;
      ::close(link.fd[0]);
      ::close(link.fd[1]);
      return true;
    });

    // New links are added last, because they have no entries in this round's `polls`.
    if (polls[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        std::size_t index = 0;
        {
          const std::lock_guard lock(mutex_);
          // Counted before the server is tried, so a client turned away because the server does
          // not accept still takes an index.
          index = accepted_++;
        }
        const int server = connectTo(serverPort_);
        if (server < 0) {
          ::close(client);
          continue;
        }
        links.push_back(Link{.fd = {client, server}, .index = index});
      }
    }
  }
  for (const auto& link : links) {
    ::close(link.fd[0]);
    ::close(link.fd[1]);
  }
}

}  // namespace wattlark::testing
