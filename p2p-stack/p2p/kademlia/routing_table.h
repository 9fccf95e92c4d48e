#pragma once

// The k-bucket routing table: peers sorted into buckets by how many leading bits the SHA-256 of
// their ID shares with that of our own, so a lookup always finds the peers nearest a key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::kademlia {

inline constexpr size_t kBucketSize = 20;

// A point in the 256-bit key space.
using Key = std::array<uint8_t, 32>;

[[nodiscard]] Key KeyFor(base::ByteSpan bytes);
[[nodiscard]] inline Key KeyFor(const peer::ID& id) { return KeyFor(id.Bytes()); }
// Leading bits `a` and `b` share: 256 for equal keys.
[[nodiscard]] int CommonPrefixLen(const Key& a, const Key& b);
// Whether `a` is strictly nearer `target` than `b` by XOR distance.
[[nodiscard]] bool Closer(const Key& a, const Key& b, const Key& target);
// Sorts `peers` nearest `target` first.
void SortByDistance(std::vector<peer::ID>& peers, const Key& target);

// Thread-safe; no call blocks beyond the table's own lock.
class RoutingTable {
 public:
  enum class AddResult { kAdded, kAlreadyPresent, kPending, kRefused };

  explicit RoutingTable(const peer::ID& self, size_t bucket_size = kBucketSize);

  // A peer whose bucket is full waits in the bucket's replacement list (bounded by the bucket
  // size; the oldest waiting peer gives way) and takes the first slot a removal frees. Our own
  // ID is refused.
  AddResult TryAddPeer(const peer::ID& id);
  // Drops the peer from its bucket or replacement list; a freed slot goes to the newest
  // replacement, which was seen most recently.
  void RemovePeer(const peer::ID& id);
  [[nodiscard]] bool Contains(const peer::ID& id) const;
  // Up to `count` peers of the table, nearest `target` first.
  [[nodiscard]] std::vector<peer::ID> NearestPeers(const Key& target, size_t count) const;
  [[nodiscard]] std::vector<peer::ID> ListPeers() const;
  [[nodiscard]] size_t Size() const;
  // Replacement candidates pushed out by newer ones: the refusals of a full bucket.
  [[nodiscard]] uint64_t Evictions() const;

 private:
  struct Bucket {
    std::deque<peer::ID> peers;
    std::deque<peer::ID> replacements;
  };
  [[nodiscard]] size_t BucketIndex(const peer::ID& id) const;

  const Key self_key_;
  const peer::ID self_;
  const size_t bucket_size_;
  mutable std::mutex mu_;
  // Index = common prefix length with our own key; the last bucket also takes longer prefixes,
  // which only a hash collision could produce.
  std::array<Bucket, 256> buckets_;
  uint64_t evictions_ = 0;
};

}  // namespace p2p::kademlia
