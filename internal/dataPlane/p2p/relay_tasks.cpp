/*
 * Connects the relay keep-alive to a running data plane. Two callbacks give it the plane's
 * neighbour ids and tell it which of them are offline, and the loop then runs in the caller until
 * the context ends. UseRelayKeepAlive puts that call into the plane's task table, so nothing
 * starts until the slot is invoked.
 */
#include "internal/dataPlane/p2p/relay_tasks.h"

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/p2p/relay_keep_alive.h"

namespace zerla::p2p {

void ConnectToRelayNodes(
    const base::Context& ctx, ::p2p::host::Host& h, const cfg::SecureOption& options,
    const forwarding::ConcurrentMap<std::string, forwarding::LinkStatus>& links,
    const base::LockedSharedPtr<const cfg::PeerCfgList>& peers, base::Clock& clock) {
  RelayNeighbours neighbours{
      .list =
          [&peers] {
            std::vector<std::string> ids;
            // The shared pointer keeps this list alive during the walk, even if another list is
            // stored in peers meanwhile.
            const std::shared_ptr<const cfg::PeerCfgList> now = peers.load();
            if (!now) return ids;
            for (const cfg::PeerCfg& p : *now) {
              if (!p.Id.empty()) ids.push_back(p.Id);
            }
            return ids;
          },
      .offline =
          [&links](const std::string& peer_id) {
            auto link = links.Load(peer_id);
            return !link || link->Status == forwarding::kLinkOffline;
          },
      .disable_relay_transport = options.DisableRelayTransport,
  };
  // The callbacks hold references to peers and links, so both must outlive Run.
  RelayKeepAlive(DataPlaneRelays(), h, clock, std::move(neighbours)).Run(ctx);
}

void UseRelayKeepAlive(forwarding::PlaneTasks& tasks) {
  tasks.ConnectToRelayNodes = [](forwarding::DataPlane& plane, const base::Context& ctx) {
    // This copy of the pointer keeps the host alive for the whole loop, which gets only a
    // reference.
    std::shared_ptr<::p2p::host::Host> host = plane.Host;
    if (!host) return;
    const cfg::SecureOption options = plane.SecureOption;
    ConnectToRelayNodes(ctx, *host, options, plane.LinkStatus, plane.Peers, plane.Clock());
  };
}

}  // namespace zerla::p2p
