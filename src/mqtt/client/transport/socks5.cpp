/*
 * Builds the client's SOCKS5 messages and checks the proxy's answers, keeping no state between
 * calls. The caller sends the greeting, parses the method choice, runs the password exchange only
 * if that choice is kUserPassword, and then sends the CONNECT request. The reply to it is parsed
 * from its head alone, which yields the length still needed to read the rest. Problems come back
 * as short error texts that don't name the proxy, so the caller adds that context.
 */
#include "mqtt/client/transport/socks5.hpp"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "platform/hex.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

constexpr std::uint8_t kVersion = 0x05;
// The password exchange has a version byte of its own, different from kVersion, which is why
// checkVersion takes the expected version as a parameter.
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kAddressIPv4 = 0x01;
constexpr std::uint8_t kAddressDomain = 0x03;
constexpr std::uint8_t kAddressIPv6 = 0x04;
// Each length travels in one byte, so this is the largest it can declare; checking against it
// first keeps the casts to uint8_t below lossless.
constexpr std::size_t kMaxField = 255;

std::string hexByte(std::uint8_t value) {
  std::string text = "0x";
  platform::AppendHex(text, value, 2);
  return text;
}

std::string replyReason(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply code " + hexByte(code);
  }
}

// Tests the size before touching any byte, so once this returns nothing, callers may index every
// position below `size`.
std::optional<Error> checkVersion(std::span<const std::uint8_t> reply, std::size_t size,
                                  std::uint8_t version) {
  if (reply.size() < size) return Error("short reply");
  if (reply[0] != version) return Error("unexpected protocol version " + hexByte(reply[0]));
  return std::nullopt;
}

}  // namespace

Socks5Bytes EncodeSocks5Greeting(bool offerPassword) {
  if (offerPassword) {
    return {kVersion, 2, static_cast<std::uint8_t>(Socks5Method::kNoAuthentication),
            static_cast<std::uint8_t>(Socks5Method::kUserPassword)};
  }
  return {kVersion, 1, static_cast<std::uint8_t>(Socks5Method::kNoAuthentication)};
}

Result<Socks5Method> ParseSocks5MethodChoice(std::span<const std::uint8_t> reply,
                                             bool offeredPassword) {
  if (auto error = checkVersion(reply, kSocks5ChoiceSize, kVersion)) return Fail(*error);
  switch (reply[1]) {
    case static_cast<std::uint8_t>(Socks5Method::kNoAuthentication):
      return Socks5Method::kNoAuthentication;
    case static_cast<std::uint8_t>(Socks5Method::kUserPassword):
      // Accepted only if the greeting offered it; without credentials there would be nothing to
      // send in the next step.
      if (offeredPassword) return Socks5Method::kUserPassword;
      return Fail(Error("proxy requires a user name and password"));
    case kNoAcceptableMethod:
      return Fail(Error(offeredPassword ? "no acceptable authentication method"
                                        : "proxy requires authentication"));
    default:
      return Fail(Error("proxy chose an authentication method we did not offer (" +
                        hexByte(reply[1]) + ")"));
  }
}

Result<Socks5Bytes> EncodeSocks5PasswordAuth(std::string_view user, std::string_view password) {
  if (user.empty()) return Fail(Error("empty proxy user name"));
  if (user.size() > kMaxField) return Fail(Error("proxy user name longer than 255 bytes"));
  if (password.size() > kMaxField) return Fail(Error("proxy password longer than 255 bytes"));
  Socks5Bytes out;
  // The 3 covers the version byte and the two length bytes: a 4-byte user name and a 6-byte
  // password make 13 bytes.
  out.reserve(3 + user.size() + password.size());
  out.push_back(kAuthVersion);
  out.push_back(static_cast<std::uint8_t>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<std::uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

std::optional<Error> ParseSocks5PasswordAuthReply(std::span<const std::uint8_t> reply) {
  if (auto error = checkVersion(reply, kSocks5AuthReplySize, kAuthVersion)) return error;
  if (reply[1] != 0) return Error("user name and password rejected");
  return std::nullopt;
}

Result<Socks5Bytes> EncodeSocks5Connect(std::string_view host, std::uint16_t port) {
  // The longest request (a 255-byte name) in one allocation: no reallocation in the middle
  // of the appends below, which also leaves GCC's -Wstringop-overflow nothing to guess at.
  constexpr std::size_t kLongestRequest = 3 + 1 + 1 + kMaxField + 2;
  Socks5Bytes out;
  out.reserve(kLongestRequest);
  out.assign({kVersion, kCommandConnect, 0x00});
  boost::system::error_code ec;
  // Parsing doubles as the test for a literal: an error means the host is a name. An IPv4 literal
  // becomes 4 raw bytes, so its whole request takes 3 + 1 + 4 + 2 = 10 bytes.
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && address.is_v4()) {
    out.push_back(kAddressIPv4);
    auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (!ec && address.is_v6()) {
    out.push_back(kAddressIPv6);
    auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    // An empty host fails to parse as an address and so ends up here, where it is refused before a
    // zero length is written.
    if (host.empty()) return Fail(Error("empty host name"));
    if (host.size() > kMaxField) return Fail(Error("host name longer than 255 bytes"));
    out.push_back(kAddressDomain);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 1883 is 0x075b, sent as 0x07 then 0x5b.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

Result<std::size_t> ParseSocks5ConnectReplyHead(std::span<const std::uint8_t> head) {
  if (auto error = checkVersion(head, kSocks5ReplyHeadSize, kVersion)) return Fail(*error);
  // The reply code is judged before the address type, so a refusal is reported with its reason
  // whatever the address field holds.
  if (head[1] != 0) return Fail(Error(replyReason(head[1])));
  // VER REP RSV ATYP, then the bound address and its 2-byte port. The reserved
  // byte is not checked: it carries nothing, and some proxies fill it.
  constexpr std::size_t kFixed = 4 + 2;
  switch (head[3]) {
    case kAddressIPv4:
      return kFixed + 4;
    case kAddressIPv6:
      return kFixed + 16;
    case kAddressDomain:
      // A domain address begins with its length, the last byte of the head: an 11-byte name gives
      // 6 + 1 + 11 = 18. Even a zero length gives 7, more than the head's 5, so a caller that
      // resizes its buffer to the result never cuts off bytes already read.
      return kFixed + 1 + head[4];
    default:
      return Fail(Error("unknown address type " + hexByte(head[3]) + " in reply"));
  }
}

}  // namespace wattlark::mqtt::client::transport
