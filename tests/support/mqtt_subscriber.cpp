#include "support/mqtt_subscriber.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace wattlark::testing {
namespace {

using Clock = std::chrono::steady_clock;

void appendLength(std::string& out, std::size_t length) {
  do {
    auto byte = static_cast<unsigned char>(length % 128);
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
}

void appendString(std::string& out, const std::string& text) {
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.append(text);
}

std::string packet(unsigned char header, const std::string& body) {
  std::string out(1, static_cast<char>(header));
  appendLength(out, body.size());
  return out + body;
}

// CONNECT v5: clean start, keep-alive off, no properties, an empty client
// identifier, and the login when given.
std::string connectPacket(const std::optional<Login>& login) {
  std::string body;
  appendString(body, "MQTT");
  body.push_back(5);
  body.push_back(static_cast<char>(0x02 | (login ? 0xc0 : 0)));
  body.append("\0\0\0", 3);  // keep-alive 0, no properties
  appendString(body, "");
  if (login) {
    appendString(body, login->user);
    appendString(body, login->password);
  }
  return packet(0x10, body);
}

// SUBSCRIBE packet id 1, QoS 0 with "retain as published".
std::string subscribePacket(const std::string& filter) {
  std::string body("\0\x01\0", 3);
  appendString(body, filter);
  body.push_back(0x08);
  return packet(0x82, body);
}

// The length of the packet at the start of `bytes`, once its header is complete.
std::optional<std::size_t> packetSize(const std::string& bytes) {
  std::size_t length = 0;
  for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
    length |= static_cast<std::size_t>(bytes[i] & 0x7f) << (7 * (i - 1));
    if ((bytes[i] & 0x80) == 0) return i + 1 + length;
  }
  return std::nullopt;
}

std::size_t u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) << 8 |
         static_cast<unsigned char>(bytes[at + 1]);
}

Result<ReceivedMessage> parsePublish(const std::string& bytes) {
  const auto header = static_cast<unsigned char>(bytes[0]);
  if (header >> 4 != 3)
    return Fail(Error("expected PUBLISH, got packet type " + std::to_string(header >> 4)));
  std::size_t at = 1;
  while (static_cast<unsigned char>(bytes[at]) & 0x80)
    ++at;
  ++at;
  ReceivedMessage message;
  message.retain = (header & 1) != 0;
  const std::size_t topicSize = u16(bytes, at);
  message.topic = bytes.substr(at + 2, topicSize);
  at += 2 + topicSize;
  if (((header >> 1) & 3) != 0) at += 2;  // never: we subscribe at QoS 0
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
  TestSubscriber subscriber(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(SystemError("connect", "127.0.0.1:" + std::to_string(port), errno));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (auto error = subscriber.send(connectPacket(login))) return Fail(*error);
  auto connack = subscriber.readPacket(deadline);
  if (!connack) return Fail(connack.error());
  if ((*connack)[0] != 0x20 || connack->size() < 4 || (*connack)[3] != 0) {
    return Fail(Error("subscriber: connection refused"));
  }
  if (auto error = subscriber.send(subscribePacket(filter))) return Fail(*error);
  auto suback = subscriber.readPacket(deadline);
  if (!suback) return Fail(suback.error());
  if (static_cast<unsigned char>((*suback)[0]) != 0x90 ||
      static_cast<unsigned char>(suback->back()) >= 0x80) {
    return Fail(Error("subscriber: subscription refused"));
  }
  return subscriber;
}

TestSubscriber::~TestSubscriber() {
  if (fd_ >= 0) ::close(fd_);
}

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
    if (auto size = packetSize(buffer_); size && buffer_.size() >= *size) {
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
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return SystemError("send", "subscriber", errno);
  }
  return std::nullopt;
}

}  // namespace wattlark::testing
