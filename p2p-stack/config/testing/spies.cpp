/*
 * Counts closes and then acts: the connection manager raises its counter before running the hook,
 * so a hook sees its own close counted, and the peerstore still closes the real store underneath.
 */
#include "p2p-stack/config/testing/spies.h"

#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"

namespace p2p::config::testing {

base::Result<void> SpyResourceManager::Close() {
  ++closes;
  return {};
}

base::Result<void> SpyConnManager::Close() {
  ++closes;
  if (on_close) on_close();
  return {};
}

SpyPeerstore::SpyPeerstore() : ForwardingPeerstore(pstoremem::NewPeerstore({}).value()) {}

base::Result<void> SpyPeerstore::Close() {
  ++closes;
  return ForwardingPeerstore::Close();
}

}  // namespace p2p::config::testing
