/*
 * Connects to a neighbour through a relay circuit and checks that the result is usable. The
 * address is parsed, the dial back-off cleared, and the outcome of a time-limited dial recorded in
 * the shared state; after a short pause a ping decides whether older connections have to go.
 */
#include "internal/dataPlane/p2p/relay_circuit.h"

#include <memory>

#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/direct_connect.h"
#include "internal/dataPlane/tool/conns.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"

namespace zerla::p2p {

void ClearBackoff(::p2p::host::Host& h, const ::p2p::peer::ID& p) {
  if (auto s = std::dynamic_pointer_cast<::p2p::swarm::Swarm>(h.Network())) s->Backoff().Clear(p);
}

base::Result<void> ConnectToUnreachablePeer(const base::Context& ctx,
                                            const RelayKeepAliveState& state, ::p2p::host::Host& h,
                                            const std::string& circuit_addr, base::Clock& clock) {
  if (ctx.IsDone()) return std::unexpected(ctx.Cause());
  auto addr = ::p2p::multiaddr::Multiaddr::Parse(circuit_addr);
  if (!addr) return std::unexpected(addr.error());
  auto target = ::p2p::peer::AddrInfoFromP2pAddr(*addr);
  if (!target) return std::unexpected(target.error());
  // A back-off left by earlier failures could make the swarm refuse this dial without trying the
  // address.
  ClearBackoff(h, target->ID);

  auto [dial_ctx, cancel] = base::WithTimeout(ctx, kCircuitDialTimeout, clock);
  auto connected = h.Connect(dial_ctx, *target);
  cancel();
  const std::string id = target->ID.String();
  // The key joins the peer and the circuit, so the same neighbour has a separate dial record for
  // each relay address.
  const std::string key = UnreachablePeerKey(forwarding::ShortPeer(id), circuit_addr);
  const logger::Fields extra{{"relay_addr", circuit_addr}};
  state.UnreachableLog().Record(key, id,
                                connected ? std::nullopt : std::optional(connected.error()), extra);
  if (!connected) return std::unexpected(connected.error());

  if (ctx.IsDone()) return std::unexpected(ctx.Cause());
  // Taken before the pause and the ping, so a connection opened during them is not in the list and
  // is not closed below.
  const auto conns = h.Network()->ConnsToPeer(target->ID);
  if (!Pause(ctx, clock, kCircuitCheckPause)) return std::unexpected(ctx.Cause());
  // A circuit that connected but carries no stream is usually an older connection that took
  // the streams: keep the newest.
  if (!PingOnce(ctx, h, target->ID, clock, kCircuitPingDeadline) && !conns.empty()) {
    tool::CloseInvalidConns(conns, "dataplane");
  }
  // An unanswered ping still counts as success, so the caller does not reconnect to the relay
  // because of it.
  return {};
}

}  // namespace zerla::p2p
