#pragma once

// The connection manager's per-peer state, split into 256 segments with a lock each, so that
// notifications about different peers rarely contend. The decayer changes the same entries under
// the same locks.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/sync.h"
#include "base/time.h"
#include "p2p-stack/core/connmgr/decay.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::connmgr {

// One tracked peer.
struct peerInfo {
  peer::ID id;
  std::unordered_map<std::string, int> tags;
  std::unordered_map<DecayingTag*, DecayingValue> decaying;
  // Always the sum of every value in `tags` and `decaying`.
  int value = 0;
  // Made by tagging (or a bump) before any connection to the peer was seen.
  bool temp = false;
  // Each open connection and when it was reported connected.
  std::unordered_map<std::shared_ptr<network::Conn>, base::Time> conns;
  // When the entry was made, or, for one that began temporary, when its first connection came.
  base::Time firstSeen;
};

struct segment {
  base::Mutex mu;
  std::unordered_map<peer::ID, peerInfo> peers;

  // The peer's entry, made as a temporary one with `now` as its first sighting when missing.
  // The caller holds mu.
  peerInfo& tagInfoFor(const peer::ID& p, base::Time now);
};

class segments {
 public:
  static constexpr size_t kCount = 256;

  // The segment of the last byte of the peer's ID (segment 0 for the empty ID).
  segment& get(const peer::ID& p);
  // In index order, for walks over every peer.
  segment& at(size_t index) { return buckets_[index]; }
  // The tracked peers now, each segment locked in turn.
  size_t countPeers();

 private:
  std::array<segment, kCount> buckets_;
};

}  // namespace p2p::connmgr
