#include "mqtt/client/session/packet_id_pool.hpp"

#include <gtest/gtest.h>

namespace wattlark::mqtt::client {
namespace {

TEST(PacketIdPool, HandsOutInTurnSkippingIdsInUse) {
  PacketIdPool pool;
  EXPECT_EQ(pool.Acquire(), 1);
  EXPECT_EQ(pool.Acquire(), 2);
  EXPECT_EQ(pool.Acquire(), 3);
  pool.Release(2);
  EXPECT_EQ(pool.Acquire(), 4) << "a released id is reused as late as possible";

  while (pool.Used() < 65535)
    ASSERT_TRUE(pool.Acquire());
  EXPECT_EQ(pool.Acquire(), std::nullopt);
  EXPECT_FALSE(pool.InUse(0));

  // Wrapped around: only the freed ids come back, in turn from where it stands.
  pool.Release(9);
  pool.Release(3);
  EXPECT_EQ(pool.Acquire(), 3);
  EXPECT_EQ(pool.Acquire(), 9);
  EXPECT_EQ(pool.Acquire(), std::nullopt);
}

}  // namespace
}  // namespace wattlark::mqtt::client
