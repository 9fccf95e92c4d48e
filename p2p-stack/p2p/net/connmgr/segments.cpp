/*
 * Finds or makes a peer's entry, picks its segment by ID, and counts peers under one lock at a
 * time.
 */
#include "p2p-stack/p2p/net/connmgr/segments.h"

#include <mutex>

namespace p2p::connmgr {

peerInfo& segment::tagInfoFor(const peer::ID& p, base::Time now) {
  auto [it, made] = peers.try_emplace(p);
  if (made) {
    it->second.id = p;
    it->second.temp = true;
    it->second.firstSeen = now;
  }
  return it->second;
}

segment& segments::get(const peer::ID& p) {
  base::ByteSpan bytes = p.Bytes();
  return buckets_[bytes.empty() ? 0 : bytes.back()];
}

// Not a snapshot: peers may come or go in segments already counted.
size_t segments::countPeers() {
  size_t n = 0;
  for (segment& s : buckets_) {
    std::lock_guard lock(s.mu);
    n += s.peers.size();
  }
  return n;
}

}  // namespace p2p::connmgr
