/*
 * Builds the graph of root scopes, admits connections and streams into it, and drops table scopes
 * that have fallen out of use. Construction applies the options, then start() makes the trace, the
 * four root scopes and, last, the collection task. A connection passes the per-subnet limiter, is
 * charged to the ordinary roots and, if they refuse it, may be tried again on the allowlisted
 * pair. Lookups hand out a counted reference, which is what keeps gc() from erasing an entry in
 * use. The tables, the sticky sets and the two number counters share mx_; closeMu_ guards the task
 * alone.
 */
#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/select.h"
#include "p2p-stack/p2p/host/resource-manager/log.h"
#include "p2p-stack/p2p/host/resource-manager/stats.h"
#include "p2p-stack/p2p/host/resource-manager/trace.h"
#include "p2p-stack/p2p/net/connmgr/rearmed_ticker.h"

namespace p2p::resource_manager {
namespace {

// The tests' Collect() advances its manual clock by exactly this much, so a longer interval here
// would leave that step without a pass.
constexpr base::Duration kCollectInterval = std::chrono::seconds(60);

// The IP past any IPv6 zones, when the first other component is IPv4 or IPv6.
base::Result<std::optional<IPAddr>> EndpointIP(const multiaddr::Multiaddr& endpoint) {
  for (const multiaddr::Component& c : endpoint.Components()) {
    // For /ip6zone/eth0/ip6/fe80::1 the zone is passed over and the next component gives fe80::1.
    if (c.Code() == multiaddr::kIp6Zone) continue;
    // Only a leading address counts: /dns4/example.com/tcp/1 stops at its first component and
    // yields no IP.
    if (c.Code() != multiaddr::kIp4 && c.Code() != multiaddr::kIp6) break;
    std::optional<IPAddr> ip = IPAddr::FromBytes(c.RawValue());
    if (!ip) return std::unexpected(base::Error("failed to convert ip to netip.Addr"));
    return ip;
  }
  // Having no address is a success with an empty optional, not an error; openConnection then skips
  // both the per-subnet limiter and the allowlist.
  return std::optional<IPAddr>();
}

// Stateless: one for every manager of the process.
const std::shared_ptr<StatsTraceReporter>& Stats() {
  // Allocated once and deliberately not freed, so a manager destroyed during process exit still
  // finds it. The initialisation of a local static is thread-safe.
  static const auto& reporter =
      *new std::shared_ptr<StatsTraceReporter>(std::make_shared<StatsTraceReporter>());
  return reporter;
}

// The order is the map's own ascending key order, so nothing is sorted here. The caller holds the
// lock of the table.
template <typename K, typename V>
std::vector<K> SortedKeys(const std::map<K, V>& table) {
  std::vector<K> keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.push_back(entry.first);
  return keys;
}

}  // namespace

Option WithClock(base::Clock& clock) {
  // Only the address is kept: the clock must outlive the option and the manager's use of it.
  return [&clock](resourceManager& r) -> base::Result<void> {
    r.clock_ = &clock;
    return {};
  };
}

Option WithTrace(std::shared_ptr<TraceEvents> trace) {
  return [trace = std::move(trace)](resourceManager& r) -> base::Result<void> {
    // The capture is copied, not moved, so one Option can be applied to several managers. A null
    // trace leaves start() to make its own.
    r.trace_ = trace;
    return {};
  };
}

Option WithMetricsReporter(std::shared_ptr<MetricsReporter> reporter) {
  return [reporter = std::move(reporter)](resourceManager& r) -> base::Result<void> {
    // Takes effect because options run before start(): newRootScope copies metrics_ into each root
    // scope it makes.
    r.metrics_ = metrics(reporter);
    return {};
  };
}

Option WithTraceFile(std::string path) {
  return [path = std::move(path)](resourceManager& r) -> base::Result<void> {
    // Read only when start() makes the manager's own trace; together with a non-null WithTrace the
    // path has no effect.
    r.tracePath_ = path;
    return {};
  };
}

base::Result<std::shared_ptr<resourceManager>> NewResourceManager(std::shared_ptr<Limiter> limits,
                                                                  const std::vector<Option>& opts) {
  // Has to be owned by a shared_ptr from the outset, since openConnection and OpenStream call
  // shared_from_this().
  auto r = std::make_shared<resourceManager>(std::move(limits));
  for (const Option& opt : opts) {
    if (auto ok = opt(*r); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = r->start(); !ok) return std::unexpected(ok.error());
  return r;
}

resourceManager::resourceManager(std::shared_ptr<Limiter> limits) : limits_(std::move(limits)) {}

// Covers a manager dropped without Close(). After an explicit Close() there is no collector left
// and this does nothing.
resourceManager::~resourceManager() { (void)Close(); }

base::Result<void> resourceManager::start() {
  // Networks of the allowlist get a prefix limit of their own, so that the per-subnet limits do
  // not refuse what the allowlist is meant to admit.
  for (const IPPrefix& network : allowlist_.AllowedNetworks()) {
    // A limit already set for exactly this network is kept. The loop runs once, after the options,
    // so it sees the networks that an option has added by then.
    if (connLimiter_.hasNetworkPrefixLimit(network)) continue;
    connLimiter_.addNetworkPrefixLimit(
        !network.Addr().Is4(),
        {network, limits_->GetAllowlistedSystemLimits()->GetConnTotalLimit()});
  }
  // A trace given by a test stands as it is; otherwise the manager's own trace feeds the
  // statistics.
  if (!trace_) {
    // The qualification is needed: inside the class the plain name `trace` means the accessor
    // method.
    auto own = std::make_shared<resource_manager::trace>(tracePath_, *clock_);
    // Attached before Start() and before the root scopes exist, so it is in place for whatever
    // those steps trace.
    own->AddReporter(Stats());
    trace_ = std::move(own);
  }
  // Started ahead of the scopes, which are handed the trace at their creation. On failure no scope
  // or task exists yet.
  if (auto ok = trace_->Start(*limits_); !ok) return ok;
  system_ = newRootScope(limits_->GetSystemLimits(), {}, "system");
  // Each transient scope takes its system scope as an edge, so the system scope must be made
  // first.
  transient_ = newRootScope(limits_->GetTransientLimits(), {system_}, "transient");
  allowlistedSystem_ = newRootScope(limits_->GetAllowlistedSystemLimits(), {}, "allowlistedSystem");
  allowlistedTransient_ = newRootScope(limits_->GetAllowlistedTransientLimits(),
                                       {allowlistedSystem_}, "allowlistedTransient");
  // Comes last, so that a pass finds every member set. It captures a raw `this` because a shared
  // pointer would make the manager own itself through its task; Close(), also run by the
  // destructor, ends the task first.
  auto task = base::Task::Start([this](const base::Context& ctx) { background(ctx); },
                                base::TaskOptions{.name = "rcmgr-gc"});
  // The trace is already running here, and Close() will return early as collector_ stays null, so
  // the trace has to be closed on this path.
  if (!task) {
    (void)trace_->Close();
    return std::unexpected(task.error());
  }
  collector_ = std::move(*task);
  return {};
}

std::shared_ptr<resourceScope> resourceManager::newRootScope(
    std::shared_ptr<const resource_manager::Limit> limit, resourceScope::Edges edges,
    const char* name) {
  auto scope =
      std::make_shared<resourceScope>(std::move(limit), std::move(edges), name, trace_, metrics_);
  // Permanent: the root scopes never count as unused.
  scope->IncRef();
  return scope;
}

base::Result<void> resourceManager::Close() {
  // A separate mutex from mx_, which a running gc() pass needs: stopping the task under mx_ could
  // leave the two waiting for each other.
  std::lock_guard lock(closeMu_);
  // A null collector_ means not started or already closed, so a second call succeeds without
  // closing the trace twice.
  if (!collector_) return {};
  // The task goes before the trace, because gc() ends scopes that hold that trace.
  collector_.reset();
  (void)trace_->Close();
  return {};
}

void resourceManager::background(const base::Context& ctx) {
  connmgr::rearmedTicker ticker(*clock_, kCollectInterval);
  while (!ctx.IsDone()) {
    base::Select(ctx)
        .OnTimer(ticker.Timer(),
                 [&](base::Time) {
                   gc();
                   // Rearmed only after the pass, so passes cannot pile up and the 60 s run from
                   // the end of one. A timer that is armed again therefore tells the tests that
                   // the pass is over.
                   ticker.Rearm();
                 })
        .Wait();
  }
}

void resourceManager::gc() {
  // Held for the whole pass: a lookup takes its reference under the same lock, so none can slip in
  // between the IsUnused() test and the erase.
  std::lock_guard lock(mx_);
  // An absent set means that nothing is sticky.
  const auto sticky = [](const auto& set, const auto& key) { return set && set->contains(key); };
  // Protocols go before peers, so that the removePeers loop at the end visits only the protocols
  // that survive.
  for (auto it = proto_.begin(); it != proto_.end();) {
    if (!sticky(stickyProto_, it->first) && it->second->IsUnused()) {
      // Done() gives the scope's remaining charges back to its edges. The erase alone would not be
      // enough, as Stat() may still hold a pointer to the scope.
      it->second->Done();
      it = proto_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<peer::ID> removed;
  for (auto it = peer_.begin(); it != peer_.end();) {
    if (!sticky(stickyPeer_, it->first) && it->second->IsUnused()) {
      it->second->Done();
      removed.push_back(it->first);
      it = peer_.erase(it);
    } else {
      ++it;
    }
  }
  if (removed.empty()) return;
  // Services and protocols are told of the removed peers so that they can drop what they keep per
  // peer. The services themselves are not collected by this pass.
  for (const auto& [name, s] : svc_) s->removePeers(removed);
  for (const auto& [id, s] : proto_) s->removePeers(removed);
}

base::Result<std::shared_ptr<network::ConnManagementScope>> resourceManager::OpenConnection(
    network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint) {
  base::Result<std::optional<IPAddr>> ip = EndpointIP(endpoint);
  if (!ip) return std::unexpected(ip.error());
  return openConnection(dir, usefd, endpoint, *ip);
}

base::Result<std::shared_ptr<network::ConnManagementScope>> resourceManager::OpenConnectionNoIP(
    network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint) {
  return openConnection(dir, usefd, endpoint, std::nullopt);
}

base::Result<std::shared_ptr<network::ConnManagementScope>> resourceManager::openConnection(
    network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint,
    std::optional<IPAddr> ip) {
  // Checked before a scope is made, so a refusal here uses up no connection number and reaches no
  // metrics callback.
  if (ip && !connLimiter_.addConn(*ip)) {
    return std::unexpected(
        base::Error(fmt::format("connections per ip limit exceeded for {}", endpoint)));
  }
  const auto self = shared_from_this();
  // The scope receives `ip` so that its Done() can give the limiter's count back. Its edges put
  // transient first, and that is the scope named when both are full.
  auto conn = std::make_shared<connectionScope>(
      connectionScope::Params{
          .dir = dir, .usefd = usefd, .isAllowlisted = false, .endpoint = endpoint, .ip = ip},
      self, nextConnId(), resourceScope::Edges{transient_, system_});
  base::Result<void> added = conn->AddConn(dir, usefd);
  // The allowlist is consulted only after the ordinary scopes have refused, so a listed endpoint
  // uses ordinary allowance while there is some. Ending the first scope also returns its address
  // count, which is why the second one carries no ip.
  if (!added && ip && allowlist_.Allowed(endpoint)) {
    conn->Done();
    // Admitted by the allowlist: never counted by the per-subnet limiter.
    conn = std::make_shared<connectionScope>(
        connectionScope::Params{.dir = dir,
                                .usefd = usefd,
                                .isAllowlisted = true,
                                .endpoint = endpoint,
                                .ip = std::nullopt},
        self, nextConnId(), resourceScope::Edges{allowlistedTransient_, allowlistedSystem_});
    added = conn->AddConn(dir, usefd);
  }
  // Reached with the outcome of the last attempt. A refusal followed by an allowlisted success is
  // reported once, as AllowConn; after two refusals the caller gets the second error.
  if (!added) {
    conn->Done();
    metrics_.BlockConn(dir, usefd);
    return std::unexpected(added.error());
  }
  metrics_.AllowConn(dir, usefd);
  return conn;
}

base::Result<std::shared_ptr<network::StreamManagementScope>> resourceManager::OpenStream(
    const peer::ID& p, network::Direction dir) {
  std::shared_ptr<peerScope> ps = getPeerScope(p);
  auto stream = std::make_shared<streamScope>(dir, shared_from_this(), ps, nextStreamId());
  // Dropped only after the stream scope has been built; from then on the stream keeps the peer
  // from being collected.
  ps->DecRef();
  if (auto ok = stream->AddStream(dir); !ok) {
    // Without Done() the refused stream would go on holding its peer.
    stream->Done();
    metrics_.BlockStream(p, dir);
    return std::unexpected(ok.error());
  }
  metrics_.AllowStream(p, dir);
  return stream;
}

base::Result<void> resourceManager::ViewPeer(const peer::ID& p,
                                             const ViewFunc<network::PeerScope>& fn) {
  // Viewing an unknown peer creates its scope, which then shows up in ListPeers() until a pass
  // collects it.
  std::shared_ptr<peerScope> s = getPeerScope(p);
  base::ScopeExit drop([&] { s->DecRef(); });
  // Runs with mx_ released, so the callback may call back into the manager. The reference keeps
  // the scope from collection meanwhile.
  return fn(*s);
}

base::Result<void> resourceManager::ViewProtocol(const protocol::ID& proto,
                                                 const ViewFunc<network::ProtocolScope>& fn) {
  std::shared_ptr<protocolScope> s = getProtocolScope(proto);
  base::ScopeExit drop([&] { s->DecRef(); });
  return fn(*s);
}

base::Result<void> resourceManager::ViewService(const std::string& svc,
                                                const ViewFunc<network::ServiceScope>& fn) {
  std::shared_ptr<serviceScope> s = getServiceScope(svc);
  base::ScopeExit drop([&] { s->DecRef(); });
  return fn(*s);
}

base::Result<void> resourceManager::ViewSystem(const ViewFunc<network::ResourceScope>& fn) {
  // No reference is taken, because the root scopes carry a permanent one.
  return fn(*system_);
}

base::Result<void> resourceManager::ViewTransient(const ViewFunc<network::ResourceScope>& fn) {
  return fn(*transient_);
}

namespace {

// Finds or makes the scope of `key` under mx, with one reference for the caller.
template <typename Table, typename Make>
typename Table::mapped_type GetOrCreate(base::Mutex& mx, Table& table,
                                        const typename Table::key_type& key, Make make) {
  // Lookup and IncRef share one critical section; otherwise gc() could erase a fresh entry before
  // its first reference. `make` runs under the lock too, so it must not call anything that takes
  // mx.
  std::lock_guard lock(mx);
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(key, make()).first;
  it->second->IncRef();
  return it->second;
}

}  // namespace

std::shared_ptr<serviceScope> resourceManager::getServiceScope(const std::string& svc) {
  return GetOrCreate(mx_, svc_, svc, [&] {
    return std::make_shared<serviceScope>(svc, limits_, system_, trace_, metrics_);
  });
}

std::shared_ptr<protocolScope> resourceManager::getProtocolScope(const protocol::ID& proto) {
  return GetOrCreate(mx_, proto_, proto, [&] {
    // Weak, because the manager owns its table scopes: a shared pointer back would form a cycle
    // and keep both alive.
    return std::make_shared<protocolScope>(proto, weak_from_this(), limits_, system_, trace_,
                                           metrics_);
  });
}

std::shared_ptr<peerScope> resourceManager::getPeerScope(const peer::ID& p) {
  return GetOrCreate(mx_, peer_, p, [&] {
    // The limit is looked up when the scope is made, so a peer that was collected and comes back
    // is looked up afresh.
    return std::make_shared<peerScope>(p, weak_from_this(), limits_->GetPeerLimits(p), system_,
                                       trace_, metrics_);
  });
}

void resourceManager::setStickyProtocol(const protocol::ID& proto) {
  std::lock_guard lock(mx_);
  // The set is made at first use. An entry only exempts the scope from gc(); it does not create
  // one.
  if (!stickyProto_) stickyProto_.emplace();
  stickyProto_->insert(proto);
}

void resourceManager::setStickyPeer(const peer::ID& p) {
  std::lock_guard lock(mx_);
  if (!stickyPeer_) stickyPeer_.emplace();
  stickyPeer_->insert(p);
}

int64_t resourceManager::nextConnId() {
  std::lock_guard lock(mx_);
  // Incremented before it is returned, so the first connection is conn-1. Streams count
  // separately.
  return ++connId_;
}

int64_t resourceManager::nextStreamId() {
  std::lock_guard lock(mx_);
  return ++streamId_;
}

std::vector<std::string> resourceManager::ListServices() const {
  std::lock_guard lock(mx_);
  return SortedKeys(svc_);
}

std::vector<protocol::ID> resourceManager::ListProtocols() const {
  std::lock_guard lock(mx_);
  return SortedKeys(proto_);
}

std::vector<peer::ID> resourceManager::ListPeers() const {
  std::lock_guard lock(mx_);
  return SortedKeys(peer_);
}

ResourceManagerStat resourceManager::Stat() const {
  std::vector<std::pair<std::string, std::shared_ptr<serviceScope>>> services;
  std::vector<std::pair<protocol::ID, std::shared_ptr<protocolScope>>> protocols;
  std::vector<std::pair<peer::ID, std::shared_ptr<peerScope>>> peers;
  {
    // Only the pointers are copied under mx_; the figures are read after its release, so openings
    // are not held up. The copies keep scopes alive that a pass removes meanwhile, and the result
    // is not a single instant's snapshot.
    std::lock_guard lock(mx_);
    services.assign(svc_.begin(), svc_.end());
    protocols.assign(proto_.begin(), proto_.end());
    peers.assign(peer_.begin(), peer_.end());
  }
  ResourceManagerStat out;
  for (const auto& [p, s] : peers) out.Peers[p] = s->Stat();
  for (const auto& [proto, s] : protocols) out.Protocols[proto] = s->Stat();
  for (const auto& [svc, s] : services) out.Services[svc] = s->Stat();
  out.Transient = transient_->Stat();
  // Last, so that the system figure is the most recent.
  out.System = system_->Stat();
  return out;
}

int resourceManager::GetConnLimit() const {
  return limits_->GetSystemLimits()->GetConnTotalLimit();
}

bool IsConnScope(std::string_view name) {
  // Gives true for "conn-7" and false for "conn-7.span-1".
  return name.starts_with("conn-") && name.find(".span-") == std::string_view::npos;
}

std::string_view PeerStrInScopeName(std::string_view name) {
  if (!name.starts_with("peer:") || name.find(".span-") != std::string_view::npos) return {};
  // Five is the length of "peer:", so "peer:abc" gives "abc". A name that does not match gives an
  // empty view.
  return name.substr(5);
}

std::string_view ParseProtocolScopeName(std::string_view name) {
  if (!name.starts_with("protocol:") || name.find(".span-") != std::string_view::npos ||
      name.find("peer:") != std::string_view::npos) {
    return {};
  }
  // Cuts at the first colon only, so later colons stay part of the protocol:
  // "protocol:/ipfs/id/1.0.0" gives "/ipfs/id/1.0.0".
  return name.substr(name.find(':') + 1);
}

}  // namespace p2p::resource_manager
