#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  std::optional<std::uint8_t> payload_format_indicator{};
  std::optional<std::uint32_t> message_expiry_interval{};
  std::optional<std::string> content_type{};
  std::optional<std::string> response_topic{};
  std::optional<std::string> correlation_data{};
  std::vector<std::uint32_t> subscription_identifiers{};  // may repeat in PUBLISH
  std::optional<std::uint32_t> session_expiry_interval{};
  std::optional<std::string> assigned_client_identifier{};
  std::optional<std::uint16_t> server_keep_alive{};
  std::optional<std::string> authentication_method{};
  std::optional<std::string> authentication_data{};
  std::optional<std::uint8_t> request_problem_information{};
  std::optional<std::uint32_t> will_delay_interval{};
  std::optional<std::uint8_t> request_response_information{};
  std::optional<std::string> response_information{};
  std::optional<std::string> server_reference{};
  std::optional<std::string> reason_string{};
  std::optional<std::uint16_t> receive_maximum{};
  std::optional<std::uint16_t> topic_alias_maximum{};
  std::optional<std::uint16_t> topic_alias{};
  std::optional<std::uint8_t> maximum_qos{};
  std::optional<std::uint8_t> retain_available{};
  std::vector<UserProperty> user_properties{};  // may repeat anywhere, order kept
  std::optional<std::uint32_t> maximum_packet_size{};
  std::optional<std::uint8_t> wildcard_subscription_available{};
  std::optional<std::uint8_t> subscription_identifier_available{};
  std::optional<std::uint8_t> shared_subscription_available{};

  bool operator==(const Properties&) const = default;
};

// "Receive Maximum", ...; empty for an identifier MQTT 5 does not define.
std::string_view PropertyName(PropertyId id);

}  // namespace wattlark::mqtt::client
