/*
 * Keeps known peers in buckets by hashed distance from our own ID and answers which of them lie
 * nearest a key. Adding and removing both hash the ID to pick a bucket, then work on its member
 * and waiting lists under one mutex. A waiting list is filled only while its bucket is full, and a
 * removal promotes from it at once, so no ID sits in both lists. Lookups copy the members of all
 * buckets and sort the copy.
 */
#include "p2p-stack/p2p/kademlia/routing_table.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

namespace p2p::kademlia {
namespace {

template <typename Deque>
bool Erase(Deque& d, const peer::ID& id) {
  auto it = std::find(d.begin(), d.end(), id);
  if (it == d.end()) return false;
  d.erase(it);
  return true;
}

}  // namespace

Key KeyFor(base::ByteSpan bytes) {
  Key key{};
  SHA256(bytes.data(), bytes.size(), key.data());
  return key;
}

int CommonPrefixLen(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    // The first differing byte settles it: if byte 2 is the first to differ and the XOR is 0x10,
    // the result is 16 + 3 = 19.
    const uint8_t x = a[i] ^ b[i];
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return static_cast<int>(a.size() * 8);
}

bool Closer(const Key& a, const Key& b, const Key& target) {
  for (size_t i = 0; i < target.size(); ++i) {
    // Bytes are compared from the most significant down, so the first unequal pair orders the full
    // 256-bit distances.
    const uint8_t da = a[i] ^ target[i];
    const uint8_t db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

void SortByDistance(std::vector<peer::ID>& peers, const Key& target) {
  std::vector<std::pair<Key, peer::ID>> keyed;
  keyed.reserve(peers.size());
  // Hashes each ID once instead of in every comparison. KeyFor finishes before emplace_back moves
  // the ID out.
  for (peer::ID& id : peers) keyed.emplace_back(KeyFor(id), std::move(id));
  std::sort(keyed.begin(), keyed.end(),
            [&](const auto& a, const auto& b) { return Closer(a.first, b.first, target); });
  peers.clear();
  for (auto& [key, id] : keyed) peers.push_back(std::move(id));
}

RoutingTable::RoutingTable(const peer::ID& self, size_t bucket_size)
    : self_key_(KeyFor(self)), self_(self), bucket_size_(bucket_size) {}

size_t RoutingTable::BucketIndex(const peer::ID& id) const {
  const int cpl = CommonPrefixLen(self_key_, KeyFor(id));
  // Equal keys give 256, one past the last index, and are clamped to 255.
  return std::min<size_t>(static_cast<size_t>(cpl), buckets_.size() - 1);
}

RoutingTable::AddResult RoutingTable::TryAddPeer(const peer::ID& id) {
  if (id == self_ || id.Bytes().empty()) return AddResult::kRefused;
  std::lock_guard lock(mu_);
  Bucket& b = buckets_[BucketIndex(id)];
  if (std::find(b.peers.begin(), b.peers.end(), id) != b.peers.end()) {
    return AddResult::kAlreadyPresent;
  }
  if (b.peers.size() < bucket_size_) {
    b.peers.push_back(id);
    return AddResult::kAdded;
  }
  // A peer already waiting moves to the back as the newest, so the list does not grow and nothing
  // is evicted.
  Erase(b.replacements, id);
  b.replacements.push_back(id);
  if (b.replacements.size() > bucket_size_) {
    b.replacements.pop_front();
    ++evictions_;
  }
  return AddResult::kPending;
}

void RoutingTable::RemovePeer(const peer::ID& id) {
  std::lock_guard lock(mu_);
  Bucket& b = buckets_[BucketIndex(id)];
  // Only a member's removal frees a slot; a waiting or unknown peer ends here.
  if (Erase(b.replacements, id) || !Erase(b.peers, id)) return;
  if (!b.replacements.empty()) {
    b.peers.push_back(std::move(b.replacements.back()));
    b.replacements.pop_back();
  }
}

bool RoutingTable::Contains(const peer::ID& id) const {
  std::lock_guard lock(mu_);
  const Bucket& b = buckets_[BucketIndex(id)];
  return std::find(b.peers.begin(), b.peers.end(), id) != b.peers.end();
}

std::vector<peer::ID> RoutingTable::NearestPeers(const Key& target, size_t count) const {
  // ListPeers takes the lock itself, and std::mutex is not recursive, so locking here too would
  // deadlock. The sort runs on the copy, outside the lock.
  std::vector<peer::ID> all = ListPeers();
  SortByDistance(all, target);
  if (all.size() > count) all.resize(count);
  return all;
}

std::vector<peer::ID> RoutingTable::ListPeers() const {
  std::lock_guard lock(mu_);
  std::vector<peer::ID> out;
  for (const Bucket& b : buckets_) out.insert(out.end(), b.peers.begin(), b.peers.end());
  return out;
}

size_t RoutingTable::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Bucket& b : buckets_) n += b.peers.size();
  return n;
}

uint64_t RoutingTable::Evictions() const {
  std::lock_guard lock(mu_);
  return evictions_;
}

}  // namespace p2p::kademlia
