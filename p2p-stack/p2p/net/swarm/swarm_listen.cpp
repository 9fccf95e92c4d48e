/*
 * Runs the listening side of a swarm: binds addresses through the matching transports, accepts
 * inbound connections and reports the addresses in use. Listen orders the addresses and hands each
 * to AddListenAddr, which records the listener and starts an acceptLoop task that feeds
 * connections to addConn. The listener set under listeners_.mu also marks shutdown: once
 * closeListeners has reset it, new listeners are refused. Taking a listener out of the set before
 * closing it tells its accept loop that the close was intended. refs_ counts the tasks still
 * running.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/swarm/conn_with_metrics.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/swarm_listen.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"

namespace p2p::swarm {
namespace {

constexpr base::Duration kInterfaceAddrsCacheTTL = base::seconds(60);

// A null transport gives 0 too, because dynamic_cast of a null pointer yields null. Listen relies
// on this for addresses that no transport handles.
int ListenOrderOf(const std::shared_ptr<network::Transport>& t) {
  const auto* ordered = dynamic_cast<const OrderedListener*>(t.get());
  return ordered ? ordered->ListenOrder() : 0;
}

std::vector<multiaddr::Multiaddr> OwnAddrs(
    const std::unordered_set<std::shared_ptr<network::Listener>>& listeners) {
  std::vector<multiaddr::Multiaddr> out;
  out.reserve(listeners.size());
  for (const std::shared_ptr<network::Listener>& l : listeners) out.push_back(l->Multiaddr());
  return out;
}

}  // namespace

base::Result<void> Swarm::Listen(std::span<const multiaddr::Multiaddr> addrs) {
  struct addrAndListener {
    multiaddr::Multiaddr addr;
    std::shared_ptr<network::Transport> lTpt;
  };
  std::vector<addrAndListener> pairs;
  pairs.reserve(addrs.size());
  for (const multiaddr::Multiaddr& a : addrs) pairs.push_back({a, TransportForListening(a)});
  // Orders 2, 1, 0 for webrtc-direct, quic-v1, tcp start as tcp, quic-v1, webrtc-direct. The sort
  // is stable, so equal orders keep the caller's order.
  std::ranges::stable_sort(pairs, std::less<>(),
                           [](const addrAndListener& p) { return ListenOrderOf(p.lTpt); });

  std::vector<std::optional<base::Error>> errs(pairs.size());
  size_t succeeded = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (base::Result<void> res = AddListenAddr(pairs[i].addr); res) {
      ++succeeded;
    } else {
      errs[i] = res.error();
    }
  }
  std::vector<base::Error> failures;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!errs[i]) continue;
    Log().Warn("listening failed", {{"on", pairs[i].addr.String()}, {"error", errs[i]->Message()}});
    failures.push_back(*errs[i]);
  }
  // One working address is enough for success; the failures are then just logged. An empty list
  // succeeds as well.
  if (!pairs.empty() && succeeded == 0) {
    return std::unexpected(
        base::Errorf("failed to listen on any addresses: {}", *base::Join(std::move(failures))));
  }
  return {};
}

base::Result<void> Swarm::AddListenAddr(const multiaddr::Multiaddr& addr) {
  std::shared_ptr<network::Transport> tpt = TransportForListening(addr);
  if (!tpt) {
    if (ctx_.first.IsDone()) return std::unexpected(ErrSwarmClosed);
    return std::unexpected(ErrNoTransport);
  }
  base::Result<std::shared_ptr<network::Listener>> l = tpt->Listen(addr);
  if (!l) return std::unexpected(l.error());
  {
    std::unique_lock lock(listeners_.mu);
    // The swarm may have closed while the transport was binding. The fresh listener is then closed
    // here, after unlocking, so that Close does not run under the mutex.
    if (!listeners_.m) {
      lock.unlock();
      (void)(*l)->Close();
      return std::unexpected(ErrSwarmClosed);
    }
    // This reference belongs to the accept loop, which drops it as its last step. Taking it under
    // the lock means closeListeners cannot empty the set before the loop is counted.
    refs_.Add(1);
    listeners_.m->insert(*l);
    // The zero time marks the interface address cache as expired, so the next query includes this
    // listener.
    listeners_.cacheEOL = base::Time{};
  }
  multiaddr::Multiaddr own = (*l)->Multiaddr();
  // Notifying before the accept task starts keeps Listen ahead of ListenClose for the same
  // listener.
  notifyAll([&](network::Notifiee& n) { n.Listen(*this, own); });
  spawn("swarm-listen", [this, listener = *l, addr] { acceptLoop(listener, addr); });
  return {};
}

void Swarm::acceptLoop(std::shared_ptr<network::Listener> l,
                       const multiaddr::Multiaddr& requested) {
  base::Result<std::shared_ptr<network::CapableConn>> accepted;
  while ((accepted = l->Accept())) {
    std::shared_ptr<network::CapableConn> c = std::move(*accepted);
    network::LogPeerStatus(100, c->RemotePeer(), c->RemoteMultiaddr(),
                           {{"connection_status", "established"}, {"dir", "inbound"}});
    if (metricsTracer_) {
      c = wrapWithMetrics(c, metricsTracer_, clock_->Now(), network::Direction::DirInbound,
                          *clock_);
    }
    Log().Debugf("swarm listener accepted connection: {} <-> {}", c->LocalMultiaddr(),
                 c->RemoteMultiaddr());
    refs_.Add(1);
    // Each connection is added in its own task, so a slow addConn does not hold up Accept. The
    // loop's own reference keeps refs_ above zero while this one is added.
    spawn("swarm-addconn", [this, c, requested] {
      if (base::Result<std::shared_ptr<Conn>> res = addConn(c, network::Direction::DirInbound);
          !res && !res.error().Is(ErrSwarmClosed)) {
        Log().Warn("adding connection failed",
                   {{"to", requested.String()}, {"error", res.error().Message()}});
      }
      refs_.Done();
    });
  }
  if (!accepted.error().Is(network::ErrListenerClosed)) {
    Log().Errorf("swarm listener for {} accept error: {}", requested, accepted.error().Message());
  }
  bool still_listed = false;
  {
    std::unique_lock lock(listeners_.mu);
    // Still being in the set means that neither ListenClose nor closeListeners asked for this end,
    // so the loop has to close the listener itself.
    if (listeners_.m && listeners_.m->erase(l) > 0) {
      still_listed = true;
      listeners_.cacheEOL = base::Time{};
    }
  }
  if (still_listed) {
    (void)l->Close();
    Log().Error("swarm listener unintentionally closed");
  }
  multiaddr::Multiaddr own = l->Multiaddr();
  notifyAll([&](network::Notifiee& n) { n.ListenClose(*this, own); });
  refs_.Done();
}

void Swarm::ListenClose(std::span<const multiaddr::Multiaddr> addrs) {
  std::vector<std::shared_ptr<network::Listener>> closing;
  {
    std::unique_lock lock(listeners_.mu);
    if (!listeners_.m) return;
    for (auto it = listeners_.m->begin(); it != listeners_.m->end();) {
      if (std::ranges::find(addrs, (*it)->Multiaddr()) != addrs.end()) {
        closing.push_back(*it);
        it = listeners_.m->erase(it);
      } else {
        ++it;
      }
    }
    listeners_.cacheEOL = base::Time{};
  }
  // Closed after erasing and outside the lock: the accept loops wake up, find their listeners gone
  // from the set and do not report an unintended close.
  for (const std::shared_ptr<network::Listener>& l : closing) (void)l->Close();
}

std::vector<multiaddr::Multiaddr> Swarm::ListenAddresses() const {
  std::shared_lock lock(listeners_.mu);
  if (!listeners_.m) return {};
  return OwnAddrs(*listeners_.m);
}

base::Result<std::vector<multiaddr::Multiaddr>> Swarm::InterfaceListenAddresses() const {
  {
    std::shared_lock lock(listeners_.mu);
    if (clock_->Now() <= listeners_.cacheEOL) return listeners_.ifaceListenAddres;
  }
  std::unique_lock lock(listeners_.mu);
  // Checked again because another caller may have refilled the cache between the shared and the
  // exclusive lock.
  if (clock_->Now() > listeners_.cacheEOL) {
    std::vector<multiaddr::Multiaddr> addrs;
    if (listeners_.m) addrs = OwnAddrs(*listeners_.m);
    if (!addrs.empty()) {
      base::Result<std::vector<multiaddr::Multiaddr>> ifaces = interfaceAddrs_();
      // Returning before cacheEOL moves leaves the cache expired, so the next call reads the
      // interfaces again.
      if (!ifaces) return std::unexpected(ifaces.error());
      addrs = ResolveUnspecifiedAddresses(addrs, *ifaces);
    }
    listeners_.ifaceListenAddres = std::move(addrs);
    listeners_.cacheEOL = clock_->Now() + kInterfaceAddrsCacheTTL;
  }
  return listeners_.ifaceListenAddres;
}

void Swarm::closeListeners() {
  std::unordered_set<std::shared_ptr<network::Listener>> listeners;
  {
    std::unique_lock lock(listeners_.mu);
    // Swapping the set out lets the listeners be closed without the lock, which the accept loops
    // need in order to finish.
    if (listeners_.m) listeners.swap(*listeners_.m);
    listeners_.m.reset();
  }
  refs_.Add(static_cast<int>(listeners.size()));
  for (const std::shared_ptr<network::Listener>& l : listeners) {
    spawn("swarm-lclose", [this, l] {
      if (base::Result<void> res = l->Close();
          !res && !res.error().Is(network::ErrListenerClosed)) {
        Log().Errorf("error when shutting down listener: {}", res.error().Message());
      }
      refs_.Done();
    });
  }
}

}  // namespace p2p::swarm
