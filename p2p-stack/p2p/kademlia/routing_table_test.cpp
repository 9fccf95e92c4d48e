#include "p2p-stack/p2p/kademlia/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2p-stack/core/peer/testing/node_key.h"

namespace p2p::kademlia {
namespace {

peer::ID NewID() { return peer::testing::NewNodeKey().id; }

Key KeyWithBytes(std::initializer_list<uint8_t> head) {
  Key k{};
  std::copy(head.begin(), head.end(), k.begin());
  return k;
}

// Fresh IDs whose keys share exactly `cpl` leading bits with `self`'s: they all fall in one bucket.
std::vector<peer::ID> IDsInBucket(const peer::ID& self, int cpl, size_t n) {
  std::vector<peer::ID> out;
  while (out.size() < n) {
    peer::ID id = NewID();
    if (CommonPrefixLen(KeyFor(self), KeyFor(id)) == cpl) out.push_back(std::move(id));
  }
  return out;
}

TEST(KademliaKeyTest, PrefixLengthAndXorOrder) {
  const Key zero{};
  EXPECT_EQ(CommonPrefixLen(zero, zero), 256);
  EXPECT_EQ(CommonPrefixLen(zero, KeyWithBytes({0x80})), 0);
  EXPECT_EQ(CommonPrefixLen(zero, KeyWithBytes({0x00, 0x01})), 15);
  // XOR, not numeric difference: 0x40 is nearer 0xc0 (distance 0x80) than 0x7f is (0xbf),
  // though 0x7f lies numerically closer.
  const Key target = KeyWithBytes({0xc0});
  EXPECT_TRUE(Closer(KeyWithBytes({0x40}), KeyWithBytes({0x7f}), target));
  EXPECT_FALSE(Closer(KeyWithBytes({0x7f}), KeyWithBytes({0x40}), target));
  EXPECT_FALSE(Closer(target, target, target)) << "equal distance is not nearer";
  // A difference in the last byte decides when all else is equal.
  Key a{}, b{};
  a[31] = 1;
  b[31] = 2;
  EXPECT_TRUE(Closer(a, b, zero));
}

TEST(RoutingTableTest, NearestPeersSortedByXorOfHashedIDs) {
  const peer::ID self = NewID();
  RoutingTable table(self);
  std::vector<peer::ID> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(NewID());
  for (const peer::ID& id : ids) table.TryAddPeer(id);
  const Key target = KeyFor(NewID());
  const std::vector<peer::ID> nearest = table.NearestPeers(target, 5);
  ASSERT_EQ(nearest.size(), 5u);
  // Against a brute-force order over every peer, so a bucket-walk shortcut cannot hide one.
  std::vector<peer::ID> all = ids;
  std::sort(all.begin(), all.end(), [&](const peer::ID& a, const peer::ID& b) {
    return Closer(KeyFor(a), KeyFor(b), target);
  });
  all.resize(5);
  EXPECT_EQ(nearest, all);
  EXPECT_EQ(table.NearestPeers(target, 100).size(), table.Size());
}

TEST(RoutingTableTest, FullBucketQueuesReplacementsAndPromotesNewestOnRemoval) {
  const peer::ID self = NewID();
  RoutingTable table(self, /*bucket_size=*/3);
  const std::vector<peer::ID> ids = IDsInBucket(self, 0, 7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table.TryAddPeer(ids[i]), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(table.TryAddPeer(ids[0]), RoutingTable::AddResult::kAlreadyPresent);
  EXPECT_EQ(table.TryAddPeer(self), RoutingTable::AddResult::kRefused);
  // The bucket is full: the next ones wait and the table keeps its long-lived peers.
  for (int i = 3; i < 7; ++i)
    EXPECT_EQ(table.TryAddPeer(ids[i]), RoutingTable::AddResult::kPending);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_FALSE(table.Contains(ids[3]));
  // Four waiting peers for three places: the oldest gave way, counted.
  EXPECT_EQ(table.Evictions(), 1u);

  table.RemovePeer(ids[1]);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_TRUE(table.Contains(ids[6])) << "the newest replacement takes the freed slot";
  table.RemovePeer(ids[0]);
  EXPECT_TRUE(table.Contains(ids[5]));
  table.RemovePeer(ids[2]);
  EXPECT_TRUE(table.Contains(ids[4]));
  table.RemovePeer(ids[4]);
  EXPECT_EQ(table.Size(), 2u) << "ids[3] was evicted, so nothing is left to promote";
  EXPECT_FALSE(table.Contains(ids[3]));

  // Removing a waiting peer frees no slot and promotes nobody.
  RoutingTable other(self, 1);
  other.TryAddPeer(ids[0]);
  other.TryAddPeer(ids[1]);
  other.RemovePeer(ids[1]);
  other.RemovePeer(ids[0]);
  EXPECT_EQ(other.Size(), 0u);
}

TEST(RoutingTableTest, OtherBucketsUnaffectedByAFullOne) {
  const peer::ID self = NewID();
  RoutingTable table(self, 2);
  for (const peer::ID& id : IDsInBucket(self, 0, 3)) table.TryAddPeer(id);
  const std::vector<peer::ID> near = IDsInBucket(self, 1, 1);
  EXPECT_EQ(table.TryAddPeer(near[0]), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(table.Size(), 3u);
}

}  // namespace
}  // namespace p2p::kademlia
