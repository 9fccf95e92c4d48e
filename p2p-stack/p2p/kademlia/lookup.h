#pragma once

// The iterative lookup: ask the nearest known peers for peers nearer a key, then ask those,
// until the nearest ones have all answered or the target itself turned up.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/p2p/kademlia/routing_table.h"

namespace p2p::kademlia {

// Queries in flight at once during one lookup.
inline constexpr size_t kConcurrency = 10;

// One FIND_NODE exchange with a remote peer. Called from several threads at once; returns when
// `ctx` ends with its cause.
class Querier {
 public:
  virtual ~Querier() = default;
  [[nodiscard]] virtual base::Result<std::vector<peer::AddrInfo>> FindNode(
      const base::Context& ctx, const peer::AddrInfo& to, const std::string& key) = 0;
};

struct LookupOptions {
  size_t concurrency = kConcurrency;
  size_t result_size = kBucketSize;
  // Stop as soon as an answer names this peer with at least one address.
  std::optional<peer::ID> target = std::nullopt;
  // Candidates kept at once; the farthest beyond it are forgotten, so answers cannot make a
  // lookup hold an unbounded set.
  size_t max_candidates = 10 * kBucketSize;
};

struct LookupResult {
  // Up to result_size peers that answered, nearest the key first.
  std::vector<peer::AddrInfo> closest;
  // The target with the addresses an answer gave, when one did.
  std::optional<peer::AddrInfo> found;
  size_t queries = 0;
};

// Starts from `seeds`; fails with the context's cause when `ctx` ends first, and with "no peers
// to query" without seeds. Failed queries only drop their peer from the result.
[[nodiscard]] base::Result<LookupResult> Lookup(const base::Context& ctx, Querier& querier,
                                                const std::vector<peer::AddrInfo>& seeds,
                                                const std::string& key, LookupOptions options = {});

}  // namespace p2p::kademlia
