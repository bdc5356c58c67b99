/*
 * Runs a scripted TCP server on the loopback address. SocketBroker opens the listener and starts
 * one thread, which accepts a connection, hands it to the script as a SocketConnection and closes
 * it when the script returns. The waits for a client, for bytes, for room and in Pause() all poll
 * the read end of the stop pipe as well. The destructor writes one byte there that is not read
 * back, so the pipe stays readable and later waits end at once too.
 */
#include "support/socket_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "mqtt/client/packet/encode.hpp"

namespace wattlark::testing {
namespace {

using Clock = std::chrono::steady_clock;
using mqtt::client::Connack;
using mqtt::client::Connect;
using mqtt::client::Packet;

// Waits until `fd` is ready for `events`, the broker stops or `deadline`
// passes; whether it is ready (and the broker not stopping).
bool ready(int fd, short events, int stopFd, Clock::time_point deadline) {
  pollfd polls[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = stopFd, .events = POLLIN, .revents = 0}};
  int timeout = -1;
  if (deadline != Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already past gives 0, so poll() still reports what is ready now instead of
    // blocking.
    timeout = static_cast<int>(std::clamp<long long>(left, 0, 600'000));
  }
  if (::poll(polls, 2, timeout) <= 0) return false;
  // A stop wins over a ready descriptor. Errors and hang-ups on `fd` count as ready, so that the
  // read or send that follows can report them.
  return polls[1].revents == 0;
}

bool readable(int fd, int stopFd, Clock::time_point deadline) {
  return ready(fd, POLLIN, stopFd, deadline);
}

// Writes what room there is for `bytes` by `deadline`; how many bytes went,
// or nothing once the client has gone away or the broker stops.
std::optional<std::size_t> writeSome(int fd, int stopFd, std::string_view bytes,
                                     Clock::time_point deadline) {
  for (;;) {
    if (!ready(fd, POLLOUT, stopFd, deadline)) return std::nullopt;
    // MSG_NOSIGNAL turns a closed peer into an error rather than a SIGPIPE that could end the test
    // program. MSG_DONTWAIT lets a send larger than the free room return after a part instead of
    // blocking past the deadline.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
}

}  // namespace

bool SocketConnection::awaitBytes(std::chrono::steady_clock::time_point deadline) {
  if (readable(fd_, stopFd_, deadline)) return true;
  // The wait above fails both on a timeout and on a stop, so the stop pipe is asked again without
  // waiting. poll() skips the -1.
  stopping_ = stopping_ || readable(stopFd_, -1, Clock::now());
  return false;
}

std::optional<Packet> SocketConnection::Read(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Packets left from an earlier read come first: one read may bring several packets or only
    // part of one.
    if (auto packet = TakePacket(splitter_, events_, index_)) return *std::move(packet);
    if (!awaitBytes(deadline)) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      closed_ = true;
      Record("CLOSED");
      return std::nullopt;
    }
    splitter_.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

void SocketConnection::Send(std::string bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto n = writeSome(fd_, stopFd_, rest, deadline);
    if (!n) return;
    rest.remove_prefix(*n);
  }
}

std::size_t SocketConnection::Flood(std::string packet, std::size_t cap,
                                    std::chrono::milliseconds stall) {
  const std::string burst = FloodBurst(packet);
  std::size_t sent = 0;
  std::size_t at = 0;
  while (sent < cap) {
    // The deadline starts anew with each send, so `stall` bounds the time without progress, not
    // the whole flood.
    const auto n =
        writeSome(fd_, stopFd_, std::string_view(burst).substr(at), Clock::now() + stall);
    if (!n) break;
    sent += *n;
    // A partial send resumes inside the burst, which keeps packets whole on the wire: with a burst
    // of 1000 bytes, 700 sent and then 300 bring `at` back to 0.
    at = (at + *n) % burst.size();
  }
  return sent;
}

void SocketConnection::Discard(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!Closed()) {
    if (!awaitBytes(deadline)) return;
    char chunk[65536];
    if (::read(fd_, chunk, sizeof chunk) <= 0) {
      closed_ = true;
      Record("CLOSED");
    }
  }
}

std::optional<Connect> SocketConnection::Accept(Connack connack) {
  auto packet = Read();
  if (!packet || !std::holds_alternative<Connect>(*packet)) return std::nullopt;
  Send(mqtt::client::Encode(connack).value());
  return std::get<Connect>(*std::move(packet));
}

bool SocketConnection::Answer(const Packet& packet) {
  auto answer = AnswerFor(packet);
  if (!answer.bytes.empty()) Send(std::move(answer.bytes));
  return answer.goOn;
}

void SocketConnection::Serve() {
  while (auto packet = Read(std::chrono::seconds(60))) {
    if (!Answer(*packet)) return;
  }
}

void SocketConnection::Pause(std::chrono::milliseconds duration) {
  pollfd stop = {.fd = stopFd_, .events = POLLIN, .revents = 0};
  stopping_ = ::poll(&stop, 1, static_cast<int>(duration.count())) > 0 || stopping_;
}

SocketBroker::SocketBroker(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0 here, so the kernel picks a free one and getsockname() writes it into
  // `address`.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("socket broker: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

SocketBroker::~SocketBroker() {
  (void)::write(stopPipe_[1], "x", 1);
  // The thread polls these descriptors, so it must end before they are closed.
  thread_.join();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]})
    ::close(fd);
}

void SocketBroker::run() {
  for (std::size_t index = 0;; ++index) {
    if (!readable(listenFd_, stopPipe_[0], Clock::time_point::max())) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SocketConnection connection(fd, stopPipe_[0], index, events_);
    script_(connection);
    ::close(fd);
  }
}

}  // namespace wattlark::testing
