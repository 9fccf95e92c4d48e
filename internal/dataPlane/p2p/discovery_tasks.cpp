/*
 * Binds the two discovery loops to the plane's task slots. Each factory returns a callable that
 * reads the host when the plane runs it, so the host may be set after the task is built.
 */
#include "internal/dataPlane/p2p/discovery_tasks.h"

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/p2p/bootstrap.h"
#include "internal/dataPlane/p2p/kad_dht_discover.h"
#include "internal/dataPlane/p2p/mdns_discover.h"

namespace zerla::p2p {

forwarding::PlaneTask DHTDiscoveryTask() {
  return [](forwarding::DataPlane& plane, const base::Context& ctx) {
    std::shared_ptr<::p2p::host::Host> host = plane.Host;
    if (!host) return;
    // Started first, since KadDHTDiscover returns only once ctx ends or its setup fails.
    plane.Go("bootstrap", [&plane, host](const base::Context& c) {
      ConnectToBootstrapNodes(c, *host, plane.Clock());
    });
    KadDHTDiscover(ctx, host, plane.PeerTable, HolePunchHub(), plane.Clock());
  };
}

forwarding::PlaneTask MDNSDiscoveryTask() {
  return [](forwarding::DataPlane& plane, const base::Context& ctx) {
    if (plane.Host) MDNSDiscover(ctx, plane.Host, plane.PeerTable, plane.Clock());
  };
}

}  // namespace zerla::p2p
