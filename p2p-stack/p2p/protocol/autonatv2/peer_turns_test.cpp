/*
 * Checks that turns exclude each other per peer, survive a move, and leave no map entry behind.
 */
#include "p2p-stack/p2p/protocol/autonatv2/peer_turns.h"

#include <gtest/gtest.h>

#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"

namespace p2p::autonatv2 {
namespace {

using autonat::testing::RandomPeer;

TEST(AutoNATv2PeerTurnsTest, OneTurnAtATimePerPeerAndNothingHeldAfter) {
  peerTurns turns;
  const peer::ID a = RandomPeer();
  const peer::ID b = RandomPeer();
  // A context that has ended gets a turn only when none has to be waited for.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();

  auto first = turns.Take(base::Background(), a);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(turns.Take(ended, a).has_value()) << "the same peer waits";
  // The temporary Turn dies at the end of this statement, so b's entry is gone before the count
  // below.
  EXPECT_TRUE(turns.Take(ended, b).has_value()) << "another peer does not";
  EXPECT_EQ(turns.Peers(), 1u) << "a's turn only";

  std::optional<peerTurns::Turn> moved = std::move(first);
  first.reset();
  // Resetting first destroyed a Turn with a null slot, which must not give back the token that
  // moved now holds.
  EXPECT_FALSE(turns.Take(ended, a).has_value()) << "a moved turn is still held";
  moved.reset();
  EXPECT_EQ(turns.Peers(), 0u);
  EXPECT_TRUE(turns.Take(ended, a).has_value()) << "free again";
  EXPECT_EQ(turns.Peers(), 0u);
}

}  // namespace
}  // namespace p2p::autonatv2
