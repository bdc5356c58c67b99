#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wattlark::mqtt::client {

// The property identifiers of MQTT 5.
enum class PropertyId : std::uint8_t {
  kPayloadFormatIndicator = 0x01,
  kMessageExpiryInterval = 0x02,
  kContentType = 0x03,
  kResponseTopic = 0x08,
  kCorrelationData = 0x09,
  kSubscriptionIdentifier = 0x0B,
  kSessionExpiryInterval = 0x11,
  kAssignedClientIdentifier = 0x12,
  kServerKeepAlive = 0x13,
  kAuthenticationMethod = 0x15,
  kAuthenticationData = 0x16,
  kRequestProblemInformation = 0x17,
  kWillDelayInterval = 0x18,
  kRequestResponseInformation = 0x19,
  kResponseInformation = 0x1A,
  kServerReference = 0x1C,
  kReasonString = 0x1F,
  kReceiveMaximum = 0x21,
  kTopicAliasMaximum = 0x22,
  kTopicAlias = 0x23,
  kMaximumQoS = 0x24,
  kRetainAvailable = 0x25,
  kUserProperty = 0x26,
  kMaximumPacketSize = 0x27,
  kWildcardSubscriptionAvailable = 0x28,
  kSubscriptionIdentifierAvailable = 0x29,
  kSharedSubscriptionAvailable = 0x2A,
};

struct UserProperty {
  std::string key{};
  std::string value{};
  bool operator==(const UserProperty&) const = default;
};

// Every property a packet may carry, one member per identifier; absent ones
// are empty. A packet holds only the properties the standard allows for its
// type: the codec refuses the others both ways. Strings are UTF-8 except the
// two binary ones (correlation and authentication data).
struct Properties {
  std::optional<std::uint8_t> payloadFormatIndicator{};
  std::optional<std::uint32_t> messageExpiryInterval{};
  std::optional<std::string> contentType{};
  std::optional<std::string> responseTopic{};
  std::optional<std::string> correlationData{};
  std::vector<std::uint32_t> subscriptionIdentifiers{};  // may repeat in PUBLISH
  std::optional<std::uint32_t> sessionExpiryInterval{};
  std::optional<std::string> assignedClientIdentifier{};
  std::optional<std::uint16_t> serverKeepAlive{};
  std::optional<std::string> authenticationMethod{};
  std::optional<std::string> authenticationData{};
  std::optional<std::uint8_t> requestProblemInformation{};
  std::optional<std::uint32_t> willDelayInterval{};
  std::optional<std::uint8_t> requestResponseInformation{};
  std::optional<std::string> responseInformation{};
  std::optional<std::string> serverReference{};
  std::optional<std::string> reasonString{};
  std::optional<std::uint16_t> receiveMaximum{};
  std::optional<std::uint16_t> topicAliasMaximum{};
  std::optional<std::uint16_t> topicAlias{};
  std::optional<std::uint8_t> maximumQos{};
  std::optional<std::uint8_t> retainAvailable{};
  std::vector<UserProperty> userProperties{};  // may repeat anywhere, order kept
  std::optional<std::uint32_t> maximumPacketSize{};
  std::optional<std::uint8_t> wildcardSubscriptionAvailable{};
  std::optional<std::uint8_t> subscriptionIdentifierAvailable{};
  std::optional<std::uint8_t> sharedSubscriptionAvailable{};

  bool operator==(const Properties&) const = default;
};

}  // namespace wattlark::mqtt::client
