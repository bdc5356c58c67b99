/*
 * Speaks just enough MQTT over a blocking socket to subscribe and collect messages. Start() sends
 * CONNECT and SUBSCRIBE and checks each answer before going on. Everything received passes through
 * buffer_, from which readPacket() cuts whole packets, calling readSome() for more bytes until one
 * is complete; Receive() then parses each packet as a PUBLISH.
 */
#include "support/mqtt_subscriber.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/raw_mqtt.hpp"

namespace wattlark::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Big-endian, as MQTT sends it: 0x01 0x02 gives 258. The casts keep bytes from 0x80 up from being
// sign-extended.
std::size_t u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) << 8 |
         static_cast<unsigned char>(bytes[at + 1]);
}

Result<ReceivedMessage> parsePublish(const std::string& bytes) {
  const auto header = static_cast<unsigned char>(bytes[0]);
  if (header >> 4 != 3)
    return Fail(Error("expected PUBLISH, got packet type " + std::to_string(header >> 4)));
  std::size_t at = 1;
  // Skips the remaining length, whose bytes all have the top bit set except the last. Its value is
  // not needed, as readPacket() has already cut the packet to size.
  while (static_cast<unsigned char>(bytes[at]) & 0x80)
    ++at;
  ++at;
  ReceivedMessage message;
  message.retain = (header & 1) != 0;
  const std::size_t topicSize = u16(bytes, at);
  message.topic = bytes.substr(at + 2, topicSize);
  at += 2 + topicSize;
  if (((header >> 1) & 3) != 0) at += 2;  // never: we subscribe at QoS 0
  // The length of the properties comes in groups of 7 bits, lowest first: 0x81 0x01 is 1 + (1 <<
  // 7) = 129.
  std::size_t properties = 0, shift = 0;
  for (;; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    properties |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  at += properties;
  message.payload = bytes.substr(at);
  return message;
}

}  // namespace

Result<TestSubscriber> TestSubscriber::Start(std::uint16_t port, const std::string& filter,
                                             const std::optional<Login>& login) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket", "subscriber", errno));
  // From here the object owns the descriptor, so each early return below closes it.
  TestSubscriber subscriber(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(SystemError("connect", "127.0.0.1:" + std::to_string(port), errno));
  }
  // One deadline covers both answers, not 10 seconds for each.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (auto error = subscriber.send(RawConnectPacket({.login = login}))) return Fail(*error);
  auto connack = subscriber.readPacket(deadline);
  if (!connack) return Fail(connack.error());
  // After the type and a one-byte length come the flags, then the reason code at index 3, where 0
  // means accepted.
  if ((*connack)[0] != 0x20 || connack->size() < 4 || (*connack)[3] != 0) {
    return Fail(Error("subscriber: connection refused"));
  }
  if (auto error = subscriber.send(RawSubscribePacket(filter))) return Fail(*error);
  auto suback = subscriber.readPacket(deadline);
  if (!suback) return Fail(suback.error());
  // The last byte is the reason code of our single filter: the granted QoS, or 0x80 and above for
  // a refusal. Without the cast, 0x90 would compare as negative where char is signed.
  if (static_cast<unsigned char>((*suback)[0]) != 0x90 ||
      static_cast<unsigned char>(suback->back()) >= 0x80) {
    return Fail(Error("subscriber: subscription refused"));
  }
  return subscriber;
}

TestSubscriber::~TestSubscriber() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that this object now
// owns.
TestSubscriber::TestSubscriber(TestSubscriber&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Result<std::vector<ReceivedMessage>> TestSubscriber::Receive(std::size_t count,
                                                             std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::vector<ReceivedMessage> messages;
  while (messages.size() < count) {
    auto bytes = readPacket(deadline);
    if (!bytes) {
      return Fail(Error::Wrap("after " + std::to_string(messages.size()) + " of " +
                                  std::to_string(count) + " messages: ",
                              bytes.error()));
    }
    auto message = parsePublish(*bytes);
    if (!message) return Fail(message.error());
    messages.push_back(*std::move(message));
  }
  return messages;
}

Result<std::string> TestSubscriber::readPacket(Clock::time_point deadline) {
  for (;;) {
    // TCP keeps no packet boundaries: the buffer may hold part of a packet or several. Bytes after
    // the first packet stay for the next call, which can then return without touching the socket.
    if (auto size = RawPacketSize(buffer_); size && buffer_.size() >= *size) {
      std::string bytes = buffer_.substr(0, *size);
      buffer_.erase(0, *size);
      return bytes;
    }
    if (auto error = readSome(deadline)) return Fail(*error);
  }
}

std::optional<Error> TestSubscriber::readSome(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd poll{.fd = fd_, .events = POLLIN, .revents = 0};
  // Clamped at 0 because a negative timeout makes poll wait forever; once the deadline has passed,
  // it still picks up bytes that are already there.
  const int ready = ::poll(&poll, 1, static_cast<int>(std::max<long long>(left, 0)));
  if (ready == 0) return Error("subscriber: nothing arrived in time");
  if (ready < 0) return SystemError("poll", "subscriber", errno);
  char chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n == 0) return Error("subscriber: the broker closed the connection");
  if (n < 0) return SystemError("read", "subscriber", errno);
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return std::nullopt;
}

std::optional<Error> TestSubscriber::send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a connection closed by the broker into an error here, where SIGPIPE would
  // by default end the test process.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return SystemError("send", "subscriber", errno);
  }
  return std::nullopt;
}

}  // namespace wattlark::testing
