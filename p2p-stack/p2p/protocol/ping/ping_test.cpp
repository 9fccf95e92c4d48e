// The initiator between two blank hosts over loopback QUIC.
#include "p2p-stack/p2p/protocol/ping/ping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/chan.h"
#include "base/full_io.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"

namespace p2p::ping {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bounds the fixture's context, so a ping that gets no answer ends the test instead of hanging it.
constexpr base::Duration kWatchdog = 10s;

// What a receiver that takes one value sees: a closed, empty queue gives the zero Result.
Result Take(base::Chan<Result>& results) {
  // Waits without a limit of its own: it returns because the exchange task closes the queue once
  // the ping's context ends.
  auto r = results.Pop(base::Background());
  return r ? *r : Result{};
}

// Two hosts, A connected to B. Neither answers ping until a test calls NewPingService or ServeOnB.
class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&a_, &b_}) {
      auto s = swarm::testing::NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      *n = std::move(*s);
    }
    ha_ = blank::NewBlankHost(a_->swarm);
    hb_ = blank::NewBlankHost(b_->swarm);
    ASSERT_TRUE(ha_ && hb_);
    ASSERT_TRUE(ha_->Connect(ctx_, b_->Info()).has_value());
  }

  // B answers ping with `serve`, which gets each block and returns what to send back, or
  // nothing to stop echoing; it counts the blocks it was given.
  void ServeOnB(
      std::function<std::optional<std::array<uint8_t, kPingSize>>(std::array<uint8_t, kPingSize>)>
          serve) {
    // `serve` is captured by value, since the handler runs long after ServeOnB has returned.
    hb_->SetStreamHandler(std::string(kID), [this, serve](std::shared_ptr<network::Stream> s) {
      std::array<uint8_t, kPingSize> block{};
      while (true) {
        auto r = base::ReadFull(*s, block);
        if (!r) {
          // The queue has one slot and TryPush does not wait, so a handler can finish even if no
          // test takes its error.
          std::ignore = handler_end_.TryPush(r.error());
          return;
        }
        // Counted before the answer is sent, so a block is in the count by the time A can see its
        // echo.
        ++blocks_;
        auto answer = serve(block);
        // Without an answer the loop goes back to reading, which leaves A waiting for its echo on
        // an open stream.
        if (answer && !base::WriteFull(*s, *answer)) return;
      }
    });
  }

  std::pair<base::Context, base::CancelFunc> watchdog_ =
      base::WithTimeout(base::Background(), kWatchdog);
  // Declared after watchdog_, from which it is initialised.
  base::Context ctx_ = watchdog_.first;
  // Before the nodes: B's handlers may use them until B's swarm is closed.
  std::atomic<int> blocks_ = 0;
  base::Chan<base::Error> handler_end_{1};
  std::unique_ptr<swarm::testing::LoopbackSwarm> a_, b_;
  std::shared_ptr<blank::BlankHost> ha_, hb_;
};

TEST_F(PingTest, HostsPingEachOtherAndRecordTheLatency) {
  // Both services exist before the first ping, because each side needs the other's handler.
  auto pa = NewPingService(ha_);
  auto pb = NewPingService(hb_);
  struct Side {
    const char* name;
    std::shared_ptr<PingService> from;
    peer::ID to;
    peerstore::Peerstore& peers;
  };
  const Side sides[] = {{"A to B", pa, b_->id, *a_->peers}, {"B to A", pb, a_->id, *b_->peers}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    auto [ctx, cancel] = base::WithCancel(ctx_);
    Results results = side.from->Ping(ctx, side.to);
    for (int i = 0; i < 3; ++i) {
      Result r = Take(*results);
      ASSERT_FALSE(r.Error) << *r.Error;
      // A closed queue also yields a Result without Error, so only a positive RTT proves that an
      // exchange took place.
      EXPECT_GT(r.RTT, base::Duration::zero());
    }
    // The latency is recorded before the result is pushed, so it is there once a result was taken.
    EXPECT_GT(side.peers.LatencyEWMA(side.to), base::Duration::zero());
    cancel();
    // The cancel resets the stream and fails the exchange in flight, but the task drops that
    // failure because its context is done.
    EXPECT_FALSE(Take(*results).Error) << "nothing after the cancel but the close";
  }
}

TEST_F(PingTest, OneResultPerExchangeInOrder) {
  ServeOnB([](auto block) { return block; });
  auto [ctx, cancel] = base::WithCancel(ctx_);
  Results results = Ping(ctx, *ha_, b_->id);
  int taken = 0;
  for (; taken < 5; ++taken) ASSERT_FALSE(Take(*results).Error);
  // Unbuffered: no exchange runs ahead of the receiver by more than the one in flight.
  EXPECT_GE(blocks_, taken);
  // After five results B has seen 5 or 6 blocks: the sixth exchange may have run, but its push
  // waits for a receiver.
  EXPECT_LE(blocks_, taken + 1);
  cancel();
  while (results->Pop(base::Background())) ++taken;
  EXPECT_EQ(taken, 5) << "a result delivered after the cancel";
  EXPECT_TRUE(results->IsClosed());
}

TEST_F(PingTest, TheAgentsPatternTellsALivePeerFromADeadOne) {
  auto pb = NewPingService(hb_);
  {
    auto [ctx, cancel] = base::WithTimeout(ctx_, 1s);
    // The queue's only holder is a temporary, so the end of this statement stops the exchange and
    // joins its task.
    Result live = Take(*Ping(ctx, *ha_, b_->id));
    cancel();
    EXPECT_FALSE(live.Error);
    EXPECT_GT(live.RTT, base::Duration::zero());
  }
  // Replaces the handler that the service registered for the same protocol.
  ServeOnB([](auto) { return std::nullopt; });
  auto [ctx, cancel] = base::WithTimeout(ctx_, 300ms);
  Result dead = Take(*Ping(ctx, *ha_, b_->id));
  cancel();
  // The RTT is what tells the two peers apart: neither result carries an Error.
  EXPECT_EQ(dead.RTT, base::Duration::zero());
  EXPECT_FALSE(dead.Error) << "the queue closed empty";
  auto end = handler_end_.Pop(ctx_);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->Is(base::kEOF)) << "the stream was reset, not closed: " << *end;
}

TEST_F(PingTest, APeerWithoutPingGivesOneClosedErrorResult) {
  Results results = Ping(ctx_, *ha_, b_->id);
  // Closed from the start, yet the one error queued before the close can still be taken.
  EXPECT_TRUE(results->IsClosed());
  EXPECT_EQ(results->Size(), 1u);
  Result r = Take(*results);
  ASSERT_TRUE(r.Error);
  EXPECT_THAT(r.Error->Message(), StartsWith("failed to negotiate protocol: "));
  EXPECT_EQ(r.RTT, base::Duration::zero());
}

TEST_F(PingTest, AWrongEchoIsAnErrorAndPingingGoesOn) {
  ServeOnB([](auto block) {
    // Inverting changes every byte, so the echo can never match, whatever the random payload.
    for (auto& b : block) b = static_cast<uint8_t>(~b);
    return block;
  });
  auto [ctx, cancel] = base::WithCancel(ctx_);
  Results results = Ping(ctx, *ha_, b_->id);
  // The second round shows that the task went on after the first failure.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Result r = Take(*results);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), "ping packet was incorrect");
    EXPECT_EQ(r.RTT, base::Duration::zero());
  }
  cancel();
  // Failed exchanges leave no latency in the peerstore.
  EXPECT_EQ(a_->peers->LatencyEWMA(b_->id), base::Duration::zero());
}

}  // namespace
}  // namespace p2p::ping
