#include "internal/dataPlane/forwarding/link_samples.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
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
  base::ManualClock clock;
  LinkStatusQueue queue(4);
  std::vector<LinkStatusData> first;
  {
    base::Task taker([&](const base::Context&) { ASSERT_TRUE(queue.Pop(clock, first)); });
    ASSERT_EQ(queue.TryPush("a", 3, 4), Result::kQueued);
    ASSERT_TRUE(taker.WaitFor(base::seconds(10))) << "a sample did not wake the taker";
  }
  EXPECT_EQ(first, (std::vector<LinkStatusData>{{.PeerId = "a", .Tx = 3, .Rx = 4}}));

  // The next Pop rests after that take: the samples meanwhile wait, summed, until the rest ends.
  std::vector<LinkStatusData> second;
  {
    base::Task taker([&](const base::Context&) { ASSERT_TRUE(queue.Pop(clock, second)); });
    ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));
    ASSERT_EQ(queue.TryPush("a", 1, 0), Result::kQueued);
    ASSERT_EQ(queue.TryPush("a", 1, 0), Result::kQueued);
    clock.Advance(LinkStatusQueue::kRest - base::milliseconds(1));
    EXPECT_FALSE(taker.WaitFor(base::milliseconds(50))) << "took before the rest ended";
    clock.Advance(base::milliseconds(1));
    ASSERT_TRUE(taker.WaitFor(base::seconds(10)));
  }
  EXPECT_EQ(second, (std::vector<LinkStatusData>{{.PeerId = "a", .Tx = 2, .Rx = 0}}));

  // The close ends a rest at once and hands over what was pending; then the queue is done.
  ASSERT_EQ(queue.TryPush("b", 1, 2), Result::kQueued);
  std::vector<LinkStatusData> last;
  bool more = true;
  {
    base::Task taker([&](const base::Context&) {
      ASSERT_TRUE(queue.Pop(clock, last));
      std::vector<LinkStatusData> none;
      more = queue.Pop(clock, none);
    });
    ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));
    queue.Close();
    ASSERT_TRUE(taker.WaitFor(base::seconds(10))) << "the close did not end the rest";
  }
  EXPECT_EQ(last, (std::vector<LinkStatusData>{{.PeerId = "b", .Tx = 1, .Rx = 2}}));
  EXPECT_FALSE(more);
  EXPECT_TRUE(queue.IsClosed());
  EXPECT_EQ(queue.TryPush("b", 1, 2), Result::kClosed);
}

}  // namespace
}  // namespace zerla::forwarding
