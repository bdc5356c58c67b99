#include "mqtt/client/session/outgoing_exchanges.hpp"

#include <algorithm>

namespace wattlark::mqtt::client {

std::string_view OutgoingExchanges::Start(EncodedPublish message) {
  tidy();
  const std::uint16_t id = message.PacketId();
  const QoS qos = message.Qos();
  exchanges_.push_back({id, qos, Stage::kAwaitingAck, std::move(message)});
  ++open_;
  return exchanges_.back().message.Bytes();
}

OutgoingExchanges::Exchange* OutgoingExchanges::Find(std::uint16_t packetId) {
  // Brokers acknowledge in order, so the match is almost always near the front.
  for (auto& exchange : exchanges_) {
    if (exchange.packetId == packetId && exchange.stage != Stage::kDone) return &exchange;
  }
  return nullptr;
}

void OutgoingExchanges::Advance(Exchange& exchange, Stage stage) {
  if (exchange.stage != Stage::kDone && stage == Stage::kDone) --open_;
  exchange.stage = stage;
  // The last message started may still be being written: Start frees it later.
  if (stage == Stage::kDone && &exchange != &exchanges_.back()) exchange.message = EncodedPublish();
  while (exchanges_.size() > 1 && exchanges_.front().stage == Stage::kDone)
    exchanges_.pop_front();
}

void OutgoingExchanges::tidy() {
  if (!exchanges_.empty() && exchanges_.back().stage == Stage::kDone) {
    exchanges_.back().message = EncodedPublish();
  }
  while (!exchanges_.empty() && exchanges_.front().stage == Stage::kDone)
    exchanges_.pop_front();
  // Finished exchanges behind one the broker is slow to finish pile up in the
  // middle: sweep them when they are the majority, which keeps this linear overall.
  if (exchanges_.size() - open_ > open_) {
    std::erase_if(exchanges_, [](const Exchange& e) { return e.stage == Stage::kDone; });
  }
}

OutgoingExchanges::Exchange* OutgoingExchanges::OldestUnacknowledged() {
  for (auto& exchange : exchanges_) {
    if (exchange.stage == Stage::kAwaitingAck) return &exchange;
  }
  return nullptr;
}

std::vector<EncodedPublish> OutgoingExchanges::TakeUnfinished() {
  std::vector<EncodedPublish> messages;
  for (auto& exchange : exchanges_) {
    if (exchange.stage != Stage::kDone) messages.push_back(std::move(exchange.message));
  }
  exchanges_.clear();
  open_ = 0;
  return messages;
}

}  // namespace wattlark::mqtt::client
