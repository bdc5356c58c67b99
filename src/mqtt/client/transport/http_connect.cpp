/*
 * Holds the text side of an HTTP CONNECT handshake, with no I/O and no state kept between calls.
 * The functions fit together in one order: build the request, then ask before each read how many
 * bytes may be taken given the head so far, and parse the head once that answer is zero. The
 * parser looks at the status line alone and skips the header fields. Text from the proxy enters an
 * error only after being cut short and filtered.
 */
#include "mqtt/client/transport/http_connect.hpp"

#include <algorithm>

namespace wattlark::mqtt::client::transport {

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";
constexpr std::size_t kMaxReasonShown = 64;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A reason phrase comes from the network: keep printable ASCII, and not much of it.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxReasonShown)) {
    // Bytes from 0x80 up fail this test whether char is signed or not, so control characters, line
    // breaks and non-ASCII bytes all turn into '?'.
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left over sit at the top of the 24-bit group, and '=' fills the output
    // up to four characters: "M" gives "TQ==", "Ma" gives "TWE=".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63]};
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string BuildHttpConnectRequest(std::string_view authority, const Credentials* credentials) {
  std::string request;
  request.append("CONNECT ").append(authority).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(authority).append("\r\n");
  if (credentials != nullptr) {
    request.append("Proxy-Authorization: Basic ")
        .append(Base64(credentials->user + ":" + credentials->password))
        .append("\r\n");
  }
  request.append("\r\n");
  return request;
}

std::size_t SafeHttpConnectReadSize(std::string_view headSoFar) {
  // The head ends at the first "\r\n\r\n". If the last k bytes already are the
  // first k bytes of it, only 4 - k more bytes can be head for sure.
  if (headSoFar.find(kEndOfHead) != std::string_view::npos) return 0;
  // The longest match has to be tried first. A head ending in "\r\n\r" matches 3 and allows 1
  // byte; taking its final "\r" as a match of 1 would allow 3, two of them possibly tunnel data.
  for (std::size_t matched = kEndOfHead.size() - 1; matched > 0; --matched) {
    if (headSoFar.ends_with(kEndOfHead.substr(0, matched))) return kEndOfHead.size() - matched;
  }
  return kEndOfHead.size();
}

std::optional<Error> ParseHttpConnectResponse(std::string_view head) {
  // status-line = HTTP-version SP status-code SP [ reason-phrase ] CRLF
  const auto lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  constexpr std::size_t kCodeAt = kVersionPrefix.size() + 2;
  // The size test comes before the indexing that relies on it. The code starts at index 7 + 2 = 9,
  // so "HTTP/1.1 200" is the shortest line that passes; a fourth digit in place of the space is
  // rejected.
  if (lineEnd == std::string_view::npos || !line.starts_with(kVersionPrefix) ||
      line.size() < kCodeAt + 3 || !isDigit(line[kVersionPrefix.size()]) ||
      line[kVersionPrefix.size() + 1] != ' ' ||
      !std::all_of(line.begin() + kCodeAt, line.begin() + kCodeAt + 3, isDigit) ||
      (line.size() > kCodeAt + 3 && line[kCodeAt + 3] != ' ')) {
    return Error("malformed response: \"" + printable(line) + "\"");
  }
  const std::string_view code = line.substr(kCodeAt, 3);
  if (code[0] == '2') return std::nullopt;
  // The reason starts at index 13, past the space. A line that stops at the code or at that space
  // has none.
  std::string_view reason = line.size() > kCodeAt + 4 ? line.substr(kCodeAt + 4) : "";
  std::string text = "CONNECT refused: " + std::string(code);
  if (!reason.empty()) text += " " + printable(reason);
  return Error(std::move(text));
}

}  // namespace wattlark::mqtt::client::transport
