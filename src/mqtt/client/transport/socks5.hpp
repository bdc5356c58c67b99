#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

// The client side of SOCKS version 5 (RFC 1928) with username/password
// authentication (RFC 1929), as pure functions over bytes: the I/O lives in
// the connector. Every parser checks its input against the bytes present.
namespace wattlark::mqtt::client::transport {

using Socks5Bytes = std::vector<std::uint8_t>;

enum class Socks5Method : std::uint8_t { kNoAuthentication = 0x00, kUserPassword = 0x02 };

// Size of the method choice and of the authentication reply.
inline constexpr std::size_t kSocks5ChoiceSize = 2;
inline constexpr std::size_t kSocks5AuthReplySize = 2;
// The first bytes of a CONNECT reply, enough to know its whole length.
inline constexpr std::size_t kSocks5ReplyHeadSize = 5;

// The greeting: version 5 and the methods we offer (no authentication, and
// username/password when we have credentials).
Socks5Bytes EncodeSocks5Greeting(bool offerPassword);

// The proxy's choice among the offered methods.
Result<Socks5Method> ParseSocks5MethodChoice(std::span<const std::uint8_t> reply,
                                             bool offeredPassword);

// The RFC 1929 request. Fails when the user name is empty or longer than 255
// bytes, or the password longer than 255 bytes; the texts never hold either.
Result<Socks5Bytes> EncodeSocks5PasswordAuth(std::string_view user, std::string_view password);

std::optional<Error> ParseSocks5PasswordAuthReply(std::span<const std::uint8_t> reply);

// The CONNECT request for host:port. An IP address literal goes as an address
// (IPv4 or IPv6), anything else as a domain name that the proxy resolves.
Result<Socks5Bytes> EncodeSocks5Connect(std::string_view host, std::uint16_t port);

// Checks the first kSocks5ReplyHeadSize bytes of the CONNECT reply and returns the
// reply's whole length, so that the rest (the bound address) can be read
// exactly. A refusal fails with the reason the proxy gave ("connection refused").
Result<std::size_t> ParseSocks5ConnectReplyHead(std::span<const std::uint8_t> head);

}  // namespace wattlark::mqtt::client::transport
