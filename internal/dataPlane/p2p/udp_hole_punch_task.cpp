/*
 * Binds the plane's own state to a HolePunchEnv and starts the relay address exchange on it when
 * the plane runs its UDPHolePunch slot.
 */
#include "internal/dataPlane/p2p/udp_hole_punch_task.h"

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/p2p/address_exchange.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"

namespace zerla::p2p {

void UseUDPHolePunch(forwarding::PlaneTasks& tasks) {
  tasks.UDPHolePunch = [](forwarding::DataPlane& plane, const base::Context& ctx) {
    if (!plane.Host) return;
    // Holds references into the plane, and tunnel_addr captures it too, so the plane must outlive
    // every task started here. The configuration is loaded at each call, so a changed address is
    // seen.
    const HolePunchEnv env{
        .host = plane.Host,
        .clock = plane.Clock(),
        .links = plane.LinkStatus,
        .stages = plane.HolePunchStages,
        .peer_table = plane.PeerTable,
        .tunnel_addr = [&plane] { return plane.Cfg.load()->IpAddr; },
        .send_event =
            [](std::string_view peer, std::string_view msg, std::string_view type,
               std::string_view mechanism) { HolePunchHub().Send(peer, msg, type, mechanism); },
        .dial_log = UDPHolePunchDialState(),
        .relays = [] { return RelayPeers().Get(); },
    };
    UDPHolePunchViaRelay(ctx, env, plane.WG);
  };
}

}  // namespace zerla::p2p
