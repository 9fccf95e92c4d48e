#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

#include <utility>

namespace quic {
namespace {

// A pool of its own, so that the test sees exactly which buffers come back.
struct PoolFixture {
  base::BufferPool pool{{{kPacketBufferSize, 8}, {kLargePacketBufferSize, 8}}};
  packetBuffer Take(size_t capacity = kPacketBufferSize) {
    return packetBuffer(pool.Get(capacity));
  }
};

TEST(PacketBufferTest, PoolBuffersStartEmpty) {
  packetBuffer small = getPacketBuffer();
  packetBuffer large = getLargePacketBuffer();
  EXPECT_EQ(small.Len(), 0);
  EXPECT_EQ(large.Len(), 0);
  EXPECT_EQ(small.Cap(), 1452);
  EXPECT_EQ(large.Cap(), 20480);
}

TEST(PacketBufferTest, ReturnsToItsPoolOnceWhenTheLastHolderDropsIt) {
  PoolFixture f;
  {
    packetBuffer first = f.Take();
    first.SetLen(100);
    packetBuffer moved = std::move(first);  // handed on: still one buffer, not yet returned
    EXPECT_FALSE(first);                    // the handle it was moved from is empty
    EXPECT_EQ(first.Len(), 0);
    EXPECT_EQ(moved.Len(), 100);
    EXPECT_EQ(f.pool.IdleCount(), 0u);

    packetBuffer large = f.Take(kLargePacketBufferSize);
    moved = std::move(large);  // the small buffer it held goes back now
    EXPECT_EQ(f.pool.IdleCount(), 1u);
    EXPECT_EQ(moved.Cap(), static_cast<int64_t>(kLargePacketBufferSize));
  }
  // The large one came back as well; the empty handles returned nothing.
  EXPECT_EQ(f.pool.IdleCount(), 2u);
}

TEST(PacketBufferDeathTest, MisuseStopsTheProcess) {
  EXPECT_DEATH(
      {
        base::BufferPool pool({{1000, 1}});
        packetBuffer b(pool.Get(1000));
      },
      "packetBuffer of wrong size");
  EXPECT_DEATH(
      {
        packetBuffer b = getPacketBuffer();
        b.SetLen(kPacketBufferSize + 1);
      },
      "packetBuffer length beyond its capacity");
}

}  // namespace
}  // namespace quic
