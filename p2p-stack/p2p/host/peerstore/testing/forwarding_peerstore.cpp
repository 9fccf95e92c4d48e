/*
 * Notes what AddAddrs and ConsumePeerRecord are given, then lets the wrapped peerstore do the
 * work. The lock covers only the notes and is released before the inner call.
 */
#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"

#include <mutex>

namespace p2p::peerstore::testing {

// The base takes `inner` by move, so the certified view is looked up through inner_; the parameter
// is empty by then. The view is dereferenced unchecked, hence the precondition on `inner`.
RecordingPeerstore::RecordingPeerstore(std::shared_ptr<Peerstore> inner)
    : ForwardingPeerstore(std::move(inner)), certified_(*GetCertifiedAddrBook(*inner_)) {}

void RecordingPeerstore::AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                                  base::Duration ttl) {
  {
    std::lock_guard lock(mu_);
    for (const auto& a : addrs) added_.push_back({p, a, ttl});
  }
  ForwardingPeerstore::AddAddrs(p, addrs, ttl);
}

base::Result<bool> RecordingPeerstore::ConsumePeerRecord(record::EnvelopePtr envelope,
                                                         base::Duration ttl) {
  {
    std::lock_guard lock(mu_);
    // Copied here because the envelope is moved into the inner call below.
    records_.push_back({envelope, ttl});
  }
  return certified_.ConsumePeerRecord(std::move(envelope), ttl);
}

record::EnvelopePtr RecordingPeerstore::GetPeerRecord(const peer::ID& p) const {
  return certified_.GetPeerRecord(p);
}

std::vector<RecordingPeerstore::Consumed> RecordingPeerstore::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<RecordingPeerstore::Added> RecordingPeerstore::AddedAddrs() const {
  std::lock_guard lock(mu_);
  return added_;
}

}  // namespace p2p::peerstore::testing
