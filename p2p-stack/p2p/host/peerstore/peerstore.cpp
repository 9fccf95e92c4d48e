/*
 * Defines the shared not-found error and the helpers that need only the abstract interfaces.
 */
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::peerstore {

const base::Error& kErrNotFound = *new base::Error("item not found");

CertifiedAddrBook* GetCertifiedAddrBook(AddrBook& book) {
  // A cross-cast: the two interfaces are unrelated, so only the object's dynamic type can link
  // them.
  return dynamic_cast<CertifiedAddrBook*>(&book);
}

std::vector<peer::AddrInfo> PeerInfos(const Peerstore& ps, std::span<const peer::ID> peers) {
  std::vector<peer::AddrInfo> infos;
  infos.reserve(peers.size());
  for (const peer::ID& p : peers) infos.push_back(ps.PeerInfo(p));
  return infos;
}

}  // namespace p2p::peerstore
