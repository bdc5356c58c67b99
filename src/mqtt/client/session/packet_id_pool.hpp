#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace wattlark::mqtt::client {

// Packet identifiers for our QoS 1 and 2 exchanges: 1 to 65535, handed out in
// turn, skipping those still in use, so an identifier is reused as late as
// possible. 8 KiB of flags: Release and InUse take constant time; Acquire
// scans past the identifiers in use from where the last one was taken, which
// with the broker's Receive Maximum in flight at most is a short walk.
class PacketIdPool {
 public:
  // A free identifier, or nothing when all 65535 are in use.
  std::optional<std::uint16_t> Acquire();
  void Release(std::uint16_t id);
  bool InUse(std::uint16_t id) const { return used_[id]; }
  std::size_t Used() const { return count_; }

 private:
  std::bitset<65536> used_;  // index 0 is never handed out
  std::uint16_t next_ = 1;
  std::size_t count_ = 0;
};

}  // namespace wattlark::mqtt::client
