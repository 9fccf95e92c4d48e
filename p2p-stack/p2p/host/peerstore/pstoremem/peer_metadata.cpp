/*
 * Stores values of any type by peer and then by key, with one reader-writer lock over both levels.
 * Put replaces an earlier value, Get hands back a copy, and RemovePeer drops all of a peer's
 * values at once.
 */
#include "p2p-stack/p2p/host/peerstore/pstoremem/peer_metadata.h"

#include <mutex>
#include <shared_mutex>

#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::pstoremem {

void memoryPeerMetadata::Put(const peer::ID& p, const std::string& key, std::any value) {
  std::unique_lock lock(dslock_);
  ds_[p][key] = std::move(value);
}

base::Result<std::any> memoryPeerMetadata::Get(const peer::ID& p, const std::string& key) const {
  std::shared_lock lock(dslock_);
  // Lookups use find because operator[] would insert an entry, which a shared lock does not
  // permit.
  auto peer_it = ds_.find(p);
  if (peer_it == ds_.end()) return std::unexpected(peerstore::kErrNotFound);
  auto it = peer_it->second.find(key);
  if (it == peer_it->second.end()) return std::unexpected(peerstore::kErrNotFound);
  return it->second;
}

void memoryPeerMetadata::RemovePeer(const peer::ID& p) {
  std::unique_lock lock(dslock_);
  ds_.erase(p);
}

}  // namespace p2p::pstoremem
