// What a proxy sends back, on arbitrary bytes: the SOCKS5 method choice,
// authentication reply and CONNECT reply head, and the HTTP CONNECT response
// head, read the way the connector reads it.
//
// Every parser checks lengths against the bytes present; an error text built
// from a proxy's bytes stays printable ASCII, so it cannot break a log line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/transport/http_connect.hpp"
#include "mqtt/client/transport/socks5.hpp"
#include "support/bytes.hpp"
#include "support/check.hpp"

namespace wattlark::fuzz {
namespace {

namespace transport = mqtt::client::transport;

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

void checkSocks5(std::span<const std::uint8_t> reply) {
  for (const bool offeredPassword : {false, true}) {
    const auto method = transport::ParseSocks5MethodChoice(reply, offeredPassword);
    if (method) {
      Check(reply.size() >= transport::kSocks5ChoiceSize && reply[0] == 5,
            "a choice is SOCKS version 5");
      Check(*method == transport::Socks5Method::kNoAuthentication ||
                (offeredPassword && *method == transport::Socks5Method::kUserPassword),
            "the proxy may only choose a method we offered");
    } else {
      Check(printable(method.error().Text()), "error texts are printable");
    }
  }

  const auto authError = transport::ParseSocks5PasswordAuthReply(reply);
  if (!authError) {
    Check(reply.size() >= transport::kSocks5AuthReplySize && reply[0] == 1 && reply[1] == 0,
          "only status 0 of version 1 accepts our credentials");
  } else {
    Check(printable(authError->Text()), "error texts are printable");
  }

  const auto length = transport::ParseSocks5ConnectReplyHead(reply);
  if (length) {
    Check(reply.size() >= transport::kSocks5ReplyHeadSize && reply[0] == 5 && reply[1] == 0,
          "only a success reply of version 5 is accepted");
    // VER REP RSV ATYP, an IPv4 or IPv6 address or a counted name, and the port.
    const std::size_t expected = reply[3] == 1 ? 10 : reply[3] == 4 ? 22 : 7u + reply[4];
    Check(reply[3] == 1 || reply[3] == 3 || reply[3] == 4, "a known address type");
    Check(*length == expected, "the reply length follows its address type");
    Check(*length >= transport::kSocks5ReplyHeadSize, "the head is part of the reply");
  } else {
    Check(printable(length.error().Text()), "error texts are printable");
  }
}

// Reads `stream` as the connector does: never more than SafeHttpConnectReadSize allows,
// in pieces of varying size, until SafeHttpConnectReadSize says the head is complete.
// The head must then be exactly the stream up to and including the first
// blank line: not one byte of the tunnel behind it is read.
void checkHeadReading(std::string_view stream) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  const std::size_t blank = stream.find(kEnd);
  const std::vector<std::string_view> pieces = Chunks(stream);
  std::string head;
  std::string_view rest = stream;
  for (std::size_t i = 0; !rest.empty() && head.size() <= transport::kMaxHttpConnectHeadSize; ++i) {
    const std::size_t allowed = transport::SafeHttpConnectReadSize(head);
    if (allowed == 0) {
      Check(blank != std::string_view::npos && head.size() == blank + kEnd.size(),
            "the head is complete exactly at the first blank line");
      return;
    }
    Check(allowed <= kEnd.size(), "at most the rest of a blank line");
    const std::size_t take = std::min({allowed, pieces[i % pieces.size()].size(), rest.size()});
    head.append(rest.substr(0, take));
    rest.remove_prefix(take);
    if (blank != std::string_view::npos) {
      Check(head.size() <= blank + kEnd.size(), "never a byte past the blank line");
    }
  }
}

void checkResponseHead(std::string_view head) {
  const auto error = transport::ParseHttpConnectResponse(head);
  if (!error) {
    Check(head.starts_with("HTTP/1.") && head.size() >= 12 && head[8] == ' ' && head[9] == '2',
          "only a 2xx status line is accepted");
    Check(head.find("\r\n") != std::string_view::npos, "the status line is complete");
  } else {
    Check(printable(error->Text()), "error texts are printable");
    Check(error->Text().size() <= 200, "error texts stay short");
  }
}

}  // namespace
}  // namespace wattlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wattlark::fuzz;
  checkSocks5(std::span<const std::uint8_t>(data, size));
  const std::string_view text = AsText(data, size);
  checkHeadReading(text);
  checkResponseHead(text);
  return 0;
}
