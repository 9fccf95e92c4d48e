#pragma once

// dialQueue: the addresses a dial worker has still to dial, in ascending delay; entries of equal
// delay keep the order they were added in, so the ranker's order decides among them.
// Threading: belongs to one dial worker.

#include <vector>

#include "p2p-stack/core/network/types.h"

namespace p2p::swarm {

class dialQueue {
 public:
  dialQueue() { q_.reserve(16); }

  [[nodiscard]] size_t Len() const { return q_.size(); }
  // The first entry; the queue must not be empty.
  [[nodiscard]] const network::AddrDelay& top() const { return q_.front(); }
  // Inserts after the last entry whose delay is at most the new one's.
  void Add(network::AddrDelay adelay);
  // Moves an address already queued to the new delay (no change when it has that delay), or
  // adds it.
  void UpdateOrAdd(network::AddrDelay adelay);
  // Removes and returns the leading entries that share the first entry's delay.
  [[nodiscard]] std::vector<network::AddrDelay> NextBatch();

 private:
  std::vector<network::AddrDelay> q_;
};

}  // namespace p2p::swarm
