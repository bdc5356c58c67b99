/*
 * Derives an application-specific identifier from the first readable machine-id file: the content
 * is stripped at both ends and then used as the HMAC key over the application id.
 */
#include "platform/machine_id.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/hex.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

namespace wattlark::platform {
namespace {

std::string_view TrimLineFeeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  return text;
}

std::string HexHmacSha256(std::string_view key, std::string_view message) {
  // EVP_MAX_MD_SIZE holds any OpenSSL digest; HMAC stores the length it wrote in size, 32 for
  // SHA-256, hence 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty key is legitimate (an empty machine-id file); HMAC() wants a
  // non-null pointer for it all the same.
  static const unsigned char kEmpty = 0;
  const void* keyData = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i)
    AppendHex(hex, digest[i], 2);
  return hex;
}

}  // namespace

Result<std::string> ProtectedMachineId(std::string_view appId,
                                       const std::vector<std::string>& paths) {
  // This error survives only when paths is empty, since each read replaces it.
  Result<std::string> content = Fail(Error("no machine identifier file configured"));
  for (const std::string& path : paths) {
    content = ReadFile(path);
    if (content) break;
  }
  if (!content) return Fail(content.error());
  // The id is a view into content, which therefore has to outlive the HMAC call below.
  const std::string_view id = TrimUnicodeSpace(TrimLineFeeds(*content));
  return HexHmacSha256(id, appId);
}

}  // namespace wattlark::platform
