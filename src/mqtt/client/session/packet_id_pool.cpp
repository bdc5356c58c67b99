/*
 * Hands out packet identifiers from a moving cursor that wraps from 65535 to 1.
 */
#include "mqtt/client/session/packet_id_pool.hpp"

namespace wattlark::mqtt::client {

std::optional<std::uint16_t> PacketIdPool::Acquire() {
  // Without this test a full pool would keep the loop below turning forever.
  if (count_ == 65535) return std::nullopt;
  while (used_[next_])
    next_ = next_ == 65535 ? 1 : static_cast<std::uint16_t>(next_ + 1);
  const std::uint16_t id = next_;
  used_[id] = true;
  ++count_;
  next_ = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
  return id;
}

void PacketIdPool::Release(std::uint16_t id) {
  if (id == 0 || !used_[id]) return;
  used_[id] = false;
  --count_;
}

}  // namespace wattlark::mqtt::client
