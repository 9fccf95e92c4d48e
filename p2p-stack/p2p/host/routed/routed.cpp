/*
 * Finds addresses for a peer before handing the dial to the wrapped host. Connect takes them from
 * the caller and the peerstore, falls back to the router, fills in relay addresses and dials; if
 * that fails it asks the router once more. NewStream goes through the same path before it opens a
 * stream.
 */
#include "p2p-stack/p2p/host/routed/routed.h"

#include <set>
#include <utility>

#include "p2p-stack/core/network/context.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::routed {
namespace {

// Never destroyed, so it can still be used while other static objects are torn down at exit.
const log::Logger& kLog = *new log::Logger("routedhost");

}  // namespace

std::shared_ptr<RoutedHost> Wrap(std::shared_ptr<host::Host> h, std::shared_ptr<Routing> r) {
  return std::make_shared<RoutedHost>(std::move(h), std::move(r));
}

base::Result<void> RoutedHost::Connect(const base::Context& ctx, const peer::AddrInfo& pi) {
  const bool force_direct = network::GetForceDirectDial(ctx).first;
  const bool can_use_limited = network::GetAllowLimitedConn(ctx).first;
  // A forced direct dial skips this check, so it goes on even when the peer is already connected.
  if (!force_direct) {
    const network::Connectedness c = host_->Network()->Connectedness(pi.ID);
    if (c == network::Connectedness::Connected ||
        (can_use_limited && c == network::Connectedness::Limited)) {
      return {};
    }
  }

  // Stored before the read below, so the dial uses the given addresses together with those already
  // known. The router is asked only when both sources are empty.
  if (!pi.Addrs.empty()) host_->Peerstore()->AddAddrs(pi.ID, pi.Addrs, peerstore::kTempAddrTTL);
  std::vector<multiaddr::Multiaddr> addrs = host_->Peerstore()->Addrs(pi.ID);
  if (addrs.empty()) {
    auto found = findPeerAddrs(ctx, pi.ID);
    // Nothing to dial: the wrapped host is not called and the caller gets the router's error.
    if (!found) return std::unexpected(found.error());
    addrs = std::move(*found);
  }
  // Must come before the dial: an address such as /p2p/R/p2p-circuit names relay R but not where
  // to reach it, so the peerstore has to know R by then.
  prefetchRelays(ctx, addrs);

  auto err = host_->Connect(ctx, {pi.ID, addrs});
  if (err) return {};

  // The router may know addresses the peerstore did not have.
  auto new_addrs = findPeerAddrs(ctx, pi.ID);
  if (!new_addrs) {
    kLog.Debugf("failed to find more peer addresses {}: {}", pi.ID, new_addrs.error());
    // The dial's error is returned, not the lookup's, which is only logged.
    return err;
  }
  // Compared by encoded bytes. With A tried, an answer of A alone returns the first error; an
  // answer of A and B dials again with the whole answer, and that second result is final.
  std::set<base::Bytes> tried;
  for (const auto& a : addrs) tried.insert(a.Bytes());
  for (const auto& a : *new_addrs) {
    if (!tried.contains(a.Bytes())) return host_->Connect(ctx, {pi.ID, *new_addrs});
  }
  return err;
}

void RoutedHost::prefetchRelays(const base::Context& ctx,
                                const std::vector<multiaddr::Multiaddr>& addrs) {
  for (const auto& addr : addrs) {
    auto components = addr.Components();
    // Only circuit addresses that start with the relay's ID qualify. One such as
    // /ip4/…/p2p/R/p2p-circuit already says where R is.
    if (!addr.HasProtocol(multiaddr::kP2PCircuit) || components.empty() ||
        components.front().Code() != multiaddr::kP2P) {
      continue;
    }
    const std::string relay_text = components.front().Value();
    auto relay = peer::Decode(relay_text);
    if (!relay) {
      // A relay that cannot be parsed or found is skipped, not fatal, since other addresses may
      // still work.
      kLog.Debugf("failed to parse relay ID in address {}: {}", addr, relay.error());
      continue;
    }
    if (!host_->Peerstore()->Addrs(*relay).empty()) continue;
    auto relay_addrs = findPeerAddrs(ctx, *relay);
    if (!relay_addrs) {
      kLog.Debugf("failed to find relay {}: {}", *relay, relay_addrs.error());
      continue;
    }
    host_->Peerstore()->AddAddrs(*relay, *relay_addrs, peerstore::kTempAddrTTL);
  }
}

base::Result<std::vector<multiaddr::Multiaddr>> RoutedHost::findPeerAddrs(const base::Context& ctx,
                                                                          const peer::ID& p) {
  auto pi = route_->FindPeer(ctx, p);
  if (!pi) return std::unexpected(pi.error());
  // Using these addresses would dial some other peer under the wanted ID, so the whole answer is
  // refused.
  if (pi->ID != p) {
    base::Error err("routing failure: provided addrs for different peer");
    kLog.Error(
        "got wrong peer",
        {{"error", err.Message()}, {"wantedPeer", p.String()}, {"gotPeer", pi->ID.String()}});
    return std::unexpected(err);
  }
  return std::move(pi->Addrs);
}

base::Result<std::shared_ptr<network::Stream>> RoutedHost::NewStream(const base::Context& ctx,
                                                                     const peer::ID& p,
                                                                     const protocol::IDs& protos) {
  // Without dialling only an existing connection can serve, so finding addresses is pointless.
  if (!network::GetNoDial(ctx).first) {
    // The empty address list makes Connect rely on the peerstore and the router. An already
    // connected peer costs no lookup.
    if (auto r = Connect(ctx, {p, {}}); !r) return std::unexpected(r.error());
  }
  return host_->NewStream(ctx, p, protos);
}

}  // namespace p2p::routed
