#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wattlark::testing {

// A TCP relay on 127.0.0.1 in front of a server on another loopback port, for
// faults of the path between a client and its server. Each connection it
// accepts gets a connection of its own to the server (none, and a close, when
// the server does not accept); bytes go both ways until either side ends,
// which closes both.
//
// Paused, it moves no byte in either direction and accepts nothing, but closes
// nothing either: to both sides the path has gone silent, as when a NAT or a
// Wi-Fi link drops out. Resumed, it carries on where it stopped, and a server
// that went away meanwhile then shows as a close to the client.
//
// Silencing is the same for the links open at the time, one direction at a
// time and for good, while new links work as usual: a path that died (a NAT
// mapping forgotten, a Wi-Fi link replaced) beside one that works. A silenced
// link never closes either side: each end learns of its loss only by its own
// keep-alive.
//
// A tap sees what each client sends before it goes on to the server, and
// decides what goes on and whether the link is cut afterwards: the faults of
// a broker that never got one packet of an exchange.
class TcpRelay {
 public:
  struct Passage {
    std::string forward;  // goes on to the server
    bool cut = false;     // then both sides are closed
  };
  // `link` counts the client connections from 0; runs on the relay's thread.
  using ClientTap = std::function<Passage(std::size_t link, std::string_view bytes)>;

  explicit TcpRelay(std::uint16_t serverPort, ClientTap tap = {});
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t Port() const { return port_; }

  // Both return once the relay works that way: after Pause, not one more
  // byte moves until Resume.
  void Pause() { setPaused(true); }
  void Resume() { setPaused(false); }

  enum class Direction { kToServer, kToClient };
  // Returns once the links accepted so far move not one more byte that way.
  void SilenceOpenLinks(Direction direction);

  // How many client connections it has accepted so far.
  std::size_t Accepted() const;

 private:
  void setPaused(bool paused);
  void run();

  std::uint16_t serverPort_;
  ClientTap tap_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};

  mutable std::mutex mutex_;
  std::condition_variable applied_;
  bool pauseWanted_ = false;
  bool paused_ = false;
  std::vector<Direction> silenceWanted_;  // for the relay's thread to apply
  std::size_t silenceRequested_ = 0;
  std::size_t silenceApplied_ = 0;
  bool stopping_ = false;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

}  // namespace wattlark::testing
