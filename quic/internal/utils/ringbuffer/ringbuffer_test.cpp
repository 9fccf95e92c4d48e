/*
 * Tests the queue's order, growth and slot release, mostly by pushing known values and popping
 * them back. Several cases first move the head away from slot 0, because wrapping and growing
 * while wrapped are where the index arithmetic can go wrong.
 */
#include "quic/internal/utils/ringbuffer/ringbuffer.h"

#include <gtest/gtest.h>

#include <memory>

namespace quic::ringbuffer {
namespace {

TEST(RingBufferTest, GrowsByDoublingFromEmpty) {
  RingBuffer<int> r;
  EXPECT_TRUE(r.Empty());
  // Each push here finds the ring full or without slots: 0 grows to 1, 1 to 2, 2 to 4.
  const size_t capacities[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    r.PushBack(i);
    EXPECT_EQ(r.Capacity(), capacities[i]);
  }
  EXPECT_EQ(r.Len(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.PopFront(), i);
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(r.Empty());
}

TEST(RingBufferTest, WrappedRingGrowsInOrder) {
  RingBuffer<int> r;
  r.Init(4);
  for (int i = 0; i < 2; ++i) r.PushBack(100);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.PopFront(), 100);
  // head is 2 now: four values fill slots 2, 3, 0, 1.
  for (int i = 1; i <= 4; ++i) r.PushBack(i);
  EXPECT_EQ(r.Len(), 4u);
  EXPECT_EQ(r.Capacity(), 4u);
  EXPECT_EQ(r.PeekFront(), 1);
  // Growing copies slots 2, 3, 0, 1 to 0 to 3 and sets the tail to 4, where the 5 lands.
  r.PushBack(5);
  EXPECT_EQ(r.Capacity(), 8u);
  EXPECT_EQ(r.Len(), 5u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(r.PopFront(), i);
  EXPECT_TRUE(r.Empty());
}

TEST(RingBufferTest, InterleavedUseAcrossTheWrap) {
  RingBuffer<int> r;
  r.Init(8);
  int next_in = 0;
  int next_out = 0;
  // Each round leaves one more value behind, so the ring both wraps and grows: the fifth round
  // starts with 4, needs 9 slots and doubles to 16.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 5; ++i) r.PushBack(next_in++);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(r.PopFront(), next_out++);
    ASSERT_EQ(r.Len(), static_cast<size_t>(next_in - next_out));
  }
  while (!r.Empty()) ASSERT_EQ(r.PopFront(), next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(RingBufferTest, SlotsReleaseWhatTheyHeld) {
  RingBuffer<std::shared_ptr<int>> r;
  r.Init(8);
  auto value = std::make_shared<int>(7);
  r.PushBack(value);
  r.PushBack(value);
  // One reference is `value` itself, two are in slots.
  EXPECT_EQ(value.use_count(), 3);
  (void)r.PopFront();
  EXPECT_EQ(value.use_count(), 2);  // the popped slot no longer holds it
  r.Clear();
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_EQ(r.Capacity(), 8u);
  EXPECT_TRUE(r.Empty());
}

TEST(RingBufferTest, EmptyRingStops) {
  RingBuffer<int> r;
  // The death test runs the statement in a child process, so this one continues.
  EXPECT_DEATH((void)r.PopFront(), "pop from an empty queue");
  EXPECT_DEATH((void)r.PeekFront(), "peek from an empty queue");
}

}  // namespace
}  // namespace quic::ringbuffer
