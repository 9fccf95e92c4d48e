#include "p2p-stack/p2p/net/swarm/dial_backoff.h"

#include <string>

#include <gtest/gtest.h>

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;
using namespace std::chrono_literals;

ma::Multiaddr Must(std::string_view text) {
  auto addr = ma::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(ma::Multiaddr());
}

peer::ID Peer(std::string_view name) {
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

class DialBackoffTest : public ::testing::Test {
 protected:
  // Records one more failure of `addr_` of `peer` now and measures, in whole seconds on the
  // manual clock, how long the address then stays blocked.
  base::Duration BlockedFor(const peer::ID& peer) {
    backoff_.AddBackoff(peer, addr_);
    const base::Time start = clock_.Now();
    while (backoff_.Backoff(peer, addr_)) clock_.Advance(1s);
    return clock_.Now() - start;
  }

  base::ManualClock clock_;
  DialBackoff backoff_{clock_};
  const peer::ID peer_ = Peer("peer-a");
  const ma::Multiaddr addr_ = Must("/ip4/1.2.3.4/tcp/4001");
};

TEST_F(DialBackoffTest, FirstFailureBlocksForFiveSeconds) {
  EXPECT_FALSE(backoff_.Backoff(peer_, addr_));
  backoff_.AddBackoff(peer_, addr_);
  clock_.Advance(4s);
  EXPECT_TRUE(backoff_.Backoff(peer_, addr_));
  clock_.Advance(999ms);
  EXPECT_TRUE(backoff_.Backoff(peer_, addr_));
  clock_.Advance(1ms);
  EXPECT_FALSE(backoff_.Backoff(peer_, addr_));
  clock_.Advance(1s);
  EXPECT_FALSE(backoff_.Backoff(peer_, addr_));
}

TEST_F(DialBackoffTest, EachFailureBlocksLongerUpToFiveMinutes) {
  // The n-th failure blocks for 5 s + (n-1)² s: the count before the failure decides.
  const base::Duration want[] = {5s, 6s, 9s, 14s, 21s, 30s};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(BlockedFor(peer_), want[i]);
  }
  for (int n = 7; n < 18; ++n) (void)BlockedFor(peer_);
  EXPECT_EQ(BlockedFor(peer_), 294s);  // 18th
  EXPECT_EQ(BlockedFor(peer_), 300s);  // 19th
  EXPECT_EQ(BlockedFor(peer_), 300s);
  EXPECT_EQ(BackoffDuration(1 << 30), kBackoffMax) << "no overflow for a huge count";
}

TEST_F(DialBackoffTest, BackoffIsPerAddressAndClearResetsThePeer) {
  const ma::Multiaddr other_addr = Must("/ip4/1.2.3.4/udp/4001/quic-v1");
  const peer::ID other_peer = Peer("peer-b");
  backoff_.AddBackoff(peer_, addr_);
  backoff_.AddBackoff(peer_, addr_);
  backoff_.AddBackoff(other_peer, addr_);
  EXPECT_TRUE(backoff_.Backoff(peer_, addr_));
  EXPECT_FALSE(backoff_.Backoff(peer_, other_addr));

  backoff_.Clear(peer_);
  EXPECT_FALSE(backoff_.Backoff(peer_, addr_));
  EXPECT_TRUE(backoff_.Backoff(other_peer, addr_));
  EXPECT_EQ(BlockedFor(peer_), 5s) << "the count starts again after Clear";
}

TEST_F(DialBackoffTest, CleanupDropsPeersLongOutOfBackoff) {
  // Each first failure blocks until +5 s and keeps its peer until +11 s (one more 6 s back-off).
  const peer::ID kept = Peer("kept");
  const peer::ID mixed = Peer("mixed");
  backoff_.AddBackoff(peer_, addr_);
  backoff_.AddBackoff(kept, addr_);
  backoff_.AddBackoff(mixed, addr_);
  clock_.Advance(10s);
  backoff_.AddBackoff(mixed, Must("/ip4/1.2.3.4/udp/4001/quic-v1"));
  clock_.Advance(999ms);
  backoff_.cleanup();
  EXPECT_EQ(BlockedFor(kept), 6s) << "kept just before +11 s: a second failure";

  backoff_.cleanup();  // now past +16 s
  EXPECT_EQ(BlockedFor(mixed), 6s) << "one live entry keeps the whole peer";
  EXPECT_EQ(BlockedFor(peer_), 5s) << "forgotten: the next failure counts as the first";
}

TEST_F(DialBackoffTest, BackgroundTaskCleansUpEveryFiveMinutes) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  backoff_.init(ctx);
  backoff_.init(ctx);
  ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "one clean-up task";
  backoff_.AddBackoff(peer_, addr_);
  backoff_.AddBackoff(peer_, addr_);
  clock_.Advance(kBackoffCleanupInterval);
  // The next pass is armed only once this one has cleaned up.
  ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
  EXPECT_EQ(BlockedFor(peer_), 5s);
  cancel();
}

// The clean-up task's pass timer goes only when the task leaves its wait: none pending once stop
// has returned means the task has ended. What was recorded stays.
TEST_F(DialBackoffTest, StopReturnsOnceTheTaskHasEnded) {
  backoff_.init(base::Background());
  ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
  backoff_.AddBackoff(peer_, addr_);
  backoff_.stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(backoff_.Backoff(peer_, addr_));
}

}  // namespace
}  // namespace p2p::swarm
