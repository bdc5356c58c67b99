#include "support/broker_script.hpp"

#include <algorithm>
#include <variant>

#include "mqtt/client/packet/decode.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "mqtt/client/packet/overloaded.hpp"

namespace wattlark::testing {

using namespace mqtt::client;

std::string DescribePacket(const Packet& packet) {
  return std::visit(
      Overloaded{
          [](const Publish& p) { return "PUBLISH " + p.topic + " " + p.payload; },
          [](const Disconnect& d) { return "DISCONNECT " + std::to_string(ReasonValue(d.reason)); },
          [](const auto& other) {
            return std::string(PacketTypeName(std::decay_t<decltype(other)>::kPacketType));
          },
      },
      packet);
}

std::optional<std::optional<Packet>> TakePacket(FrameSplitter& splitter, BrokerEvents& events,
                                                std::size_t index) {
  auto next = splitter.Next();
  if (next && !*next) return std::nullopt;
  auto packet = next ? Decode(**next) : std::unexpected(next.error());
  if (!packet) {
    events.Record(index, "MALFORMED");
    return std::optional<Packet>();
  }
  events.Record(index, DescribePacket(*packet));
  return std::optional<Packet>(*std::move(packet));
}

std::string FloodBurst(std::string_view packet) {
  std::string burst;
  while (burst.size() < 64 * 1024)
    burst.append(packet);
  return burst;
}

BrokerAnswer AnswerFor(const Packet& packet) {
  if (const auto* publish = std::get_if<Publish>(&packet)) {
    if (publish->qos == QoS::kExactlyOnce) {
      return {EncodePublishResponse(PacketType::kPubrec, publish->packetId, ReasonCode::kSuccess)};
    }
    if (publish->qos == QoS::kAtLeastOnce) {
      return {EncodePublishResponse(PacketType::kPuback, publish->packetId, ReasonCode::kSuccess)};
    }
  } else if (const auto* pubrel = std::get_if<Pubrel>(&packet)) {
    return {EncodePublishResponse(PacketType::kPubcomp, pubrel->packetId, ReasonCode::kSuccess)};
  } else if (std::holds_alternative<Pingreq>(packet)) {
    return {Encode(Pingresp{})};
  } else if (std::holds_alternative<Disconnect>(packet)) {
    return {"", false};
  }
  return {};
}

bool BrokerEvents::WaitFor(std::string_view event, std::chrono::milliseconds bound) const {
  return lines_.WaitUntil(
      [&](const auto& lines) { return std::ranges::find(lines, event) != lines.end(); }, bound);
}

std::vector<std::string> BrokerEvents::Of(std::size_t index) const {
  const std::string prefix = std::to_string(index) + " ";
  std::vector<std::string> events;
  for (const auto& line : lines_.Get()) {
    if (line.starts_with(prefix)) events.push_back(line.substr(prefix.size()));
  }
  return events;
}

}  // namespace wattlark::testing
