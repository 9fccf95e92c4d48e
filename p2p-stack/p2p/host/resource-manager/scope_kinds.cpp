/*
 * Moves the charges of connections and streams from scope to scope as it becomes known whom they
 * serve. A connection swaps its transient edge for a peer scope. A stream starts on peer,
 * transient and system, swaps transient for a protocol scope and that protocol's sub-scope of the
 * peer, and later adds the same pair for a service. Each move runs under the moving scope's own
 * lock, and edges_ is rewritten so that later charges and the final Done follow it. Every edge
 * stands for one counted reference, so references move together with the charges.
 */
#include "p2p-stack/p2p/host/resource-manager/scope_kinds.h"

#include <mutex>

#include <fmt/format.h>

#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"

namespace p2p::resource_manager {
namespace {

// Books a stream's totals in `scope` (a protocol or service scope, with the caller's reference)
// and then in its sub-scope of `p`; all or nothing. On success both keep their references and
// the sub-scope is returned; a refusal drops them and calls `blocked` or `blocked_peer`.
template <typename S, typename Blocked, typename BlockedPeer>
base::Result<std::shared_ptr<resourceScope>> ReserveInScopeAndPeer(const std::shared_ptr<S>& scope,
                                                                   const peer::ID& p,
                                                                   const network::ScopeStat& stat,
                                                                   Blocked blocked,
                                                                   BlockedPeer blocked_peer) {
  if (auto ok = scope->ReserveForChild(stat); !ok) {
    scope->DecRef();
    blocked();
    return std::unexpected(ok.error());
  }
  std::shared_ptr<resourceScope> sub = scope->getPeerScope(p);
  // The sub-scope has no edges of its own, so its refusal has to be undone in the parent by hand:
  // the totals go back before the reference is dropped, since a scope without references and
  // charges counts as unused.
  if (auto ok = sub->ReserveForChild(stat); !ok) {
    scope->ReleaseForChild(stat);
    scope->DecRef();
    sub->DecRef();
    blocked_peer();
    return std::unexpected(ok.error());
  }
  return sub;
}

}  // namespace

std::shared_ptr<resourceScope> peerSubScopes::get(
    const resourceScope& owner, const peer::ID& p,
    const std::function<std::shared_ptr<const Limit>()>& limit,
    const std::shared_ptr<TraceEvents>& trace, const metrics& metrics) {
  auto it = peers_.find(p);
  if (it == peers_.end()) {
    // The limit callback runs for a new peer only. In a scope named protocol:/a, a peer printed as
    // X gives the name protocol:/a.peer:X.
    auto scope = std::make_shared<resourceScope>(
        limit(), resourceScope::Edges{}, fmt::format("{}.peer:{}", owner.ScopeName(), p.String()),
        trace, metrics);
    it = peers_.emplace(p, std::move(scope)).first;
  }
  it->second->IncRef();
  return it->second;
}

void peerSubScopes::remove(const std::vector<peer::ID>& peers) {
  for (const peer::ID& p : peers) {
    auto it = peers_.find(p);
    if (it == peers_.end()) continue;
    // Done closes the sub-scope for anyone who still holds the pointer; erasing alone would only
    // drop the table's share of it.
    it->second->Done();
    peers_.erase(it);
  }
}

// The base is built before the members, so limits is read for the service's own limit and only
// then moved into limits_, where it serves the later per-peer lookups.
serviceScope::serviceScope(const std::string& service, std::shared_ptr<const Limiter> limits,
                           std::shared_ptr<resourceScope> system,
                           std::shared_ptr<TraceEvents> trace, metrics metrics)
    : resourceScope(limits->GetServiceLimits(service), Edges{std::move(system)},
                    "service:" + service, std::move(trace), std::move(metrics)),
      service_(service),
      limits_(std::move(limits)) {}

std::shared_ptr<resourceScope> serviceScope::getPeerScope(const peer::ID& p) {
  std::lock_guard lock(mu_);
  return peers_.get(
      *this, p, [&] { return limits_->GetServicePeerLimits(service_); }, trace_, metrics_);
}

void serviceScope::removePeers(const std::vector<peer::ID>& peers) {
  std::lock_guard lock(mu_);
  peers_.remove(peers);
}

// Holds the manager weakly: the manager's table owns this scope, and a strong pointer back would
// keep both alive for good.
protocolScope::protocolScope(const protocol::ID& proto, std::weak_ptr<resourceManager> rcmgr,
                             std::shared_ptr<const Limiter> limits,
                             std::shared_ptr<resourceScope> system,
                             std::shared_ptr<TraceEvents> trace, metrics metrics)
    : resourceScope(limits->GetProtocolLimits(proto), Edges{std::move(system)}, "protocol:" + proto,
                    std::move(trace), std::move(metrics)),
      proto_(proto),
      rcmgr_(std::move(rcmgr)),
      limits_(std::move(limits)) {}

std::shared_ptr<resourceScope> protocolScope::getPeerScope(const peer::ID& p) {
  std::lock_guard lock(mu_);
  return peers_.get(
      *this, p, [&] { return limits_->GetProtocolPeerLimits(proto_); }, trace_, metrics_);
}

void protocolScope::removePeers(const std::vector<peer::ID>& peers) {
  std::lock_guard lock(mu_);
  peers_.remove(peers);
}

void protocolScope::SetLimit(std::shared_ptr<const resource_manager::Limit> limit) {
  // Sticky first, under the manager's lock and outside this scope's.
  if (auto rcmgr = rcmgr_.lock()) rcmgr->setStickyProtocol(proto_);
  resourceScope::SetLimit(std::move(limit));
}

peerScope::peerScope(const peer::ID& p, std::weak_ptr<resourceManager> rcmgr,
                     std::shared_ptr<const resource_manager::Limit> limit,
                     std::shared_ptr<resourceScope> system, std::shared_ptr<TraceEvents> trace,
                     metrics metrics)
    : resourceScope(std::move(limit), Edges{std::move(system)}, "peer:" + p.String(),
                    std::move(trace), std::move(metrics)),
      peer_(p),
      rcmgr_(std::move(rcmgr)) {}

// Marks the peer sticky before the base class takes this scope's lock, as protocolScope::SetLimit
// does. If the manager is already gone, only the limit is replaced.
void peerScope::SetLimit(std::shared_ptr<const resource_manager::Limit> limit) {
  if (auto rcmgr = rcmgr_.lock()) rcmgr->setStickyPeer(peer_);
  resourceScope::SetLimit(std::move(limit));
}

// Unlike the table-owned scopes, a connection holds the manager strongly, so SetPeer and Done can
// use it for as long as the caller keeps the scope.
connectionScope::connectionScope(const Params& params, std::shared_ptr<resourceManager> rcmgr,
                                 int64_t id, Edges edges)
    : resourceScope(rcmgr->limits().GetConnLimits(), std::move(edges), fmt::format("conn-{}", id),
                    rcmgr->trace(), rcmgr->metricsReporter()),
      dir_(params.dir),
      usefd_(params.usefd),
      isAllowlisted_(params.isAllowlisted),
      rcmgr_(std::move(rcmgr)),
      endpoint_(params.endpoint),
      ip_(params.ip) {}

std::shared_ptr<network::PeerScope> connectionScope::PeerScope() {
  std::lock_guard lock(mu_);
  return peer_;
}

// Attaches the connection to a peer, once. On the standard path, with one inbound connection and
// 4096 bytes charged, the peer scope gains exactly that, transient loses it, and system keeps what
// it already holds.
base::Result<void> connectionScope::SetPeer(const peer::ID& p) {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  if (peer_) return std::unexpected(base::Error("connection scope already attached to a peer"));
  std::shared_ptr<resourceScope> system = rcmgr_->system();
  std::shared_ptr<resourceScope> transient = rcmgr_->transient();
  if (isAllowlisted_) {
    system = rcmgr_->allowlistedSystem();
    transient = rcmgr_->allowlistedTransient();
    // The allowlist is asked with the peer now known; if it does not allow this peer at this
    // endpoint, the connection moves to the standard scopes first.
    if (!rcmgr_->GetAllowlist().AllowedPeerAndMultiaddr(p, endpoint_)) {
      isAllowlisted_ = false;
      if (auto ok = transferAllowedToStandard(); !ok) return ok;
      system = rcmgr_->system();
      transient = rcmgr_->transient();
    }
  }
  std::shared_ptr<peerScope> ps = rcmgr_->getPeerScope(p);
  const network::ScopeStat stat = rc_.stat();
  if (auto ok = ps->ReserveForChild(stat); !ok) {
    ps->DecRef();
    metrics_.BlockPeer(p);
    return ok;
  }
  // Transient is released only after the peer scope accepted, so a refusal by the peer leaves the
  // transient charge in place.
  transient->ReleaseForChild(stat);
  transient->DecRef();
  // Copies ps into the edges before the move below empties it; system's charge and reference carry
  // over unchanged.
  edges_ = {ps, system};
  peer_ = std::move(ps);
  metrics_.AllowPeer(p);
  return {};
}

// Gives the totals and references back to the current edges, then books the same totals in the
// standard system and transient, which become the new edges. The caller holds mu_.
base::Result<void> connectionScope::transferAllowedToStandard() {
  const network::ScopeStat stat = rc_.stat();
  for (const auto& e : edges_) {
    e->ReleaseForChild(stat);
    e->DecRef();
  }
  edges_.clear();
  const std::shared_ptr<resourceScope>& system = rcmgr_->system();
  if (auto ok = system->ReserveForChild(stat); !ok) return ok;
  system->IncRef();
  const std::shared_ptr<resourceScope>& transient = rcmgr_->transient();
  if (auto ok = transient->ReserveForChild(stat); !ok) {
    system->ReleaseForChild(stat);
    system->DecRef();
    return ok;
  }
  transient->IncRef();
  edges_ = {system, transient};
  return {};
}

void connectionScope::Done() {
  std::lock_guard lock(mu_);
  // A second Done must stop here, or the remote IP would be uncounted twice.
  if (done_) return;
  if (ip_) rcmgr_->connLimits().rmConn(*ip_);
  doneUnlocked();
}

// The stream's limit depends on its peer. The limit and the edges read peer and rcmgr before the
// members move them away, since the base is built first.
streamScope::streamScope(network::Direction dir, std::shared_ptr<resourceManager> rcmgr,
                         std::shared_ptr<peerScope> peer, int64_t id)
    : resourceScope(rcmgr->limits().GetStreamLimits(peer->Peer()),
                    Edges{peer, rcmgr->transient(), rcmgr->system()}, fmt::format("stream-{}", id),
                    rcmgr->trace(), rcmgr->metricsReporter()),
      dir_(dir),
      rcmgr_(std::move(rcmgr)),
      peer_(std::move(peer)) {}

std::shared_ptr<network::PeerScope> streamScope::PeerScope() {
  std::lock_guard lock(mu_);
  return peer_;
}

std::shared_ptr<network::ProtocolScope> streamScope::ProtocolScope() {
  std::lock_guard lock(mu_);
  return proto_;
}

std::shared_ptr<network::ServiceScope> streamScope::ServiceScope() {
  std::lock_guard lock(mu_);
  return svc_;
}

// Attaches the stream to a protocol, once; a refusal leaves edges_ and the transient charge as
// they were.
base::Result<void> streamScope::SetProtocol(const protocol::ID& proto) {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  if (proto_) return std::unexpected(base::Error("stream scope already attached to a protocol"));
  std::shared_ptr<protocolScope> ps = rcmgr_->getProtocolScope(proto);
  const network::ScopeStat stat = rc_.stat();
  auto pps = ReserveInScopeAndPeer(
      ps, peer_->Peer(), stat, [&] { metrics_.BlockProtocol(proto); },
      [&] { metrics_.BlockProtocolPeer(proto, peer_->Peer()); });
  if (!pps) return std::unexpected(pps.error());
  const std::shared_ptr<resourceScope>& transient = rcmgr_->transient();
  transient->ReleaseForChild(stat);
  transient->DecRef();
  // System stays an edge throughout, so its charge is neither released nor booked again. The
  // sub-scope is listed beside its protocol scope because it passes nothing on.
  edges_ = {peer_, *pps, ps, rcmgr_->system()};
  proto_ = std::move(ps);
  peerProtoScope_ = std::move(*pps);
  metrics_.AllowProtocol(proto);
  return {};
}

base::Result<void> streamScope::SetService(const std::string& svc) {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  if (svc_) return std::unexpected(base::Error("stream scope already attached to a service"));
  // The edges below need proto_ and peerProtoScope_, which SetProtocol fills, so that call has to
  // come first.
  if (!proto_) return std::unexpected(base::Error("stream scope not attached to a protocol"));
  std::shared_ptr<serviceScope> ss = rcmgr_->getServiceScope(svc);
  auto sps = ReserveInScopeAndPeer(
      ss, peer_->Peer(), rc_.stat(), [&] { metrics_.BlockService(svc); },
      [&] { metrics_.BlockServicePeer(svc, peer_->Peer()); });
  if (!sps) return std::unexpected(sps.error());
  // Nothing is released here: transient was left in SetProtocol, and the service pair joins the
  // four existing edges, making six.
  edges_ = {peer_, peerProtoScope_, *sps, proto_, ss, rcmgr_->system()};
  svc_ = std::move(ss);
  peerSvcScope_ = std::move(*sps);
  metrics_.AllowService(svc);
  return {};
}

}  // namespace p2p::resource_manager
