#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

#include <functional>

namespace quic {
namespace {

// A pool of its own, so that the test sees exactly which buffers come back.
struct PoolFixture {
  base::BufferPool pool{{{kPacketBufferSize, 8}, {kLargePacketBufferSize, 8}}};
  packetBuffer* Take(size_t capacity = kPacketBufferSize) {
    return new packetBuffer(pool.Get(capacity));
  }
};

TEST(PacketBufferTest, PoolBuffersStartEmptyWithOneHolder) {
  for (packetBuffer* buf : {getPacketBuffer(), getLargePacketBuffer()}) {
    EXPECT_EQ(buf->Len(), 0);
    EXPECT_EQ(buf->RefCount(), 1);
    buf->Release();
  }
  packetBuffer* small = getPacketBuffer();
  packetBuffer* large = getLargePacketBuffer();
  EXPECT_EQ(small->Cap(), 1452);
  EXPECT_EQ(large->Cap(), 20480);
  small->Release();
  large->Release();
}

TEST(PacketBufferTest, ReturnsToItsPoolOnlyWhenNoHolderIsLeft) {
  PoolFixture f;
  packetBuffer* buf = f.Take();
  buf->MaybeRelease();  // one holder: nothing happens
  EXPECT_EQ(f.pool.IdleCount(), 0u);
  EXPECT_EQ(buf->RefCount(), 1);

  buf->Split();
  buf->Decrement();
  buf->Decrement();
  EXPECT_EQ(f.pool.IdleCount(), 0u);
  buf->MaybeRelease();
  EXPECT_EQ(f.pool.IdleCount(), 1u);

  packetBuffer* large = f.Take(kLargePacketBufferSize);
  large->Release();
  EXPECT_EQ(f.pool.IdleCount(), 2u);
}

TEST(PacketBufferDeathTest, MisuseStopsTheProcess) {
  struct Case {
    const char* name;
    size_t capacity;
    std::function<void(packetBuffer*)> misuse;
    const char* text;
  };
  const Case cases[] = {
      {"release with two holders", kPacketBufferSize,
       [](packetBuffer* b) {
         b->Split();
         b->Release();
       },
       "packetBuffer refCount not zero"},
      {"decrement below zero", kPacketBufferSize,
       [](packetBuffer* b) {
         b->Decrement();
         b->Decrement();
       },
       "negative packetBuffer refCount"},
      {"release after the last decrement", kPacketBufferSize,
       [](packetBuffer* b) {
         b->Decrement();
         b->Release();
       },
       "negative packetBuffer refCount"},
      {"a 1000-byte buffer released", 1000, [](packetBuffer* b) { b->Release(); },
       "putPacketBuffer called with packet of wrong size!"},
      {"a 1000-byte buffer maybe-released", 1000,
       [](packetBuffer* b) {
         b->Decrement();
         b->MaybeRelease();
       },
       "putPacketBuffer called with packet of wrong size!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          base::BufferPool pool({{c.capacity, 1}});
          c.misuse(new packetBuffer(pool.Get(c.capacity)));
        },
        c.text);
  }
}

}  // namespace
}  // namespace quic
