/*
 * Derives a fixed-length MQTT client identifier by hashing the device id.
 */
#include "mqtt/client/client_identifier.hpp"

#include <openssl/evp.h>

#include "platform/hex.hpp"

namespace wattlark::mqtt::client {

std::string ClientIdentifierFor(std::string_view deviceId) {
  constexpr std::string_view kPrefix = "wattlark";
  constexpr std::size_t kMaxLength = 23;  // what a broker must accept, MQTT 5 §3.1.3.1
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(deviceId.data(), deviceId.size(), digest, &size, EVP_sha256(), nullptr);
  std::string id(kPrefix);
  // Each byte adds two digits to the 8-character prefix, so the loop ends at 24 after eight bytes,
  // and the resize cuts the last digit.
  for (unsigned int i = 0; i < size && id.size() < kMaxLength; ++i)
    platform::AppendHex(id, digest[i], 2);
  id.resize(kMaxLength);
  return id;
}

}  // namespace wattlark::mqtt::client
