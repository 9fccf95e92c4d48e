#include "internal/dataPlane/forwarding/link_samples.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task.h"

namespace zerla::forwarding {
namespace {

using Result = LinkStatusQueue::PushResult;

std::vector<LinkStatusData> Take(LinkStatusQueue& queue) {
  std::vector<LinkStatusData> out;
  (void)queue.TryPop(out);
  return out;
}

TEST(LinkStatusQueueTest, SamplesAreSummedPerNeighbourUntilTaken) {
  LinkStatusQueue queue(4);
  EXPECT_TRUE(Take(queue).empty());
  ASSERT_EQ(queue.TryPush("a", 10, 0), Result::kQueued);
  ASSERT_EQ(queue.TryPush("b", 0, 7), Result::kQueued);
  ASSERT_EQ(queue.TryPush("a", 5, 3), Result::kQueued);
  ASSERT_EQ(queue.TryPush("c", 0, 0), Result::kQueued);  // an empty sample is still one
  EXPECT_EQ(Take(queue), (std::vector<LinkStatusData>{{.PeerId = "a", .Tx = 15, .Rx = 3},
                                                      {.PeerId = "b", .Tx = 0, .Rx = 7},
                                                      {.PeerId = "c", .Tx = 0, .Rx = 0}}));
  // Taken sums start again from zero; only neighbours with new samples are handed over.
  ASSERT_EQ(queue.TryPush("b", 1, 1), Result::kQueued);
  EXPECT_EQ(Take(queue), (std::vector<LinkStatusData>{{.PeerId = "b", .Tx = 1, .Rx = 1}}));
  EXPECT_TRUE(Take(queue).empty());
}

// The bound counts neighbours with pending sums: a new one takes the place of one whose sums were
// taken, never of one whose sums are pending.
TEST(LinkStatusQueueTest, BoundRefusesOnlyNewNeighboursWhileAllArePending) {
  LinkStatusQueue queue(2);
  ASSERT_EQ(queue.TryPush("a", 1, 0), Result::kQueued);
  ASSERT_EQ(queue.TryPush("b", 1, 0), Result::kQueued);
  EXPECT_EQ(queue.TryPush("c", 1, 0), Result::kFull);
  EXPECT_EQ(queue.TryPush("a", 1, 0), Result::kQueued);
  EXPECT_EQ(Take(queue), (std::vector<LinkStatusData>{{.PeerId = "a", .Tx = 2, .Rx = 0},
                                                      {.PeerId = "b", .Tx = 1, .Rx = 0}}));
  ASSERT_EQ(queue.TryPush("a", 1, 0), Result::kQueued);
  ASSERT_EQ(queue.TryPush("c", 4, 0), Result::kQueued);
  EXPECT_EQ(queue.TryPush("d", 1, 0), Result::kFull);
  EXPECT_EQ(Take(queue), (std::vector<LinkStatusData>{{.PeerId = "a", .Tx = 1, .Rx = 0},
                                                      {.PeerId = "c", .Tx = 4, .Rx = 0}}));
}

TEST(LinkStatusQueueTest, PopWaitsForSamplesAndEndsAfterCloseOnceDrained) {
  LinkStatusQueue queue(4);
  std::vector<LinkStatusData> first;
  {
    base::Task taker(
        [&](const base::Context&) { ASSERT_TRUE(queue.Pop(base::Background(), first)); });
    ASSERT_EQ(queue.TryPush("a", 3, 4), Result::kQueued);
    ASSERT_TRUE(taker.WaitFor(base::seconds(10))) << "a sample did not wake the taker";
  }
  EXPECT_EQ(first, (std::vector<LinkStatusData>{{.PeerId = "a", .Tx = 3, .Rx = 4}}));

  ASSERT_EQ(queue.TryPush("b", 1, 2), Result::kQueued);
  queue.Close();
  EXPECT_TRUE(queue.IsClosed());
  EXPECT_EQ(queue.TryPush("b", 1, 2), Result::kClosed);
  std::vector<LinkStatusData> out;
  ASSERT_TRUE(queue.Pop(base::Background(), out)) << "what was pending at close is handed over";
  EXPECT_EQ(out, (std::vector<LinkStatusData>{{.PeerId = "b", .Tx = 1, .Rx = 2}}));
  EXPECT_FALSE(queue.Pop(base::Background(), out));
}

TEST(LinkStatusQueueTest, PopEndsWithItsContext) {
  LinkStatusQueue queue(4);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<LinkStatusData> out;
  base::Task taker([&](const base::Context&) { EXPECT_FALSE(queue.Pop(ctx, out)); });
  cancel();
  ASSERT_TRUE(taker.WaitFor(base::seconds(10)));
}

}  // namespace
}  // namespace zerla::forwarding
