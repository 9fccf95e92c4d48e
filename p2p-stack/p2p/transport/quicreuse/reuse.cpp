/*
 * Keeps sockets in tables keyed by port, one for global listeners, one for global dialers and one
 * per specific IP, and hands them out with a reference counted. A listen on an unspecified address
 * first tries to move a dialling socket to the listeners; a dial searches the tables before it
 * opens a socket. Callers pair each hand-out with DecreaseCount, which starts the idle time the
 * collector task looks at. The pool's mutex_ guards the tables and the route snapshot, which is
 * renewed when an IP gains its first socket or loses its last.
 */
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"

#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "base/chan.h"
#include "base/timer.h"
#include "quic/udp_socket.h"

namespace p2p::quicreuse {

namespace {

bool IsUnspecified(const base::Endpoint& addr) {
  auto ip = addr.IPBytes();
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

// Port 0 lets the system pick a free port. Anything but "udp6" means IPv4 here, which is enough
// because the dial path runs checkNetwork first.
base::Endpoint AnyAddr(std::string_view network) {
  return *base::Endpoint::FromIP(network == "udp6" ? "::" : "0.0.0.0", 0);
}

// The first entry of `table` that `pick` accepts.
template <typename Pick>
std::shared_ptr<refcountedTransport> First(
    const std::map<uint16_t, std::shared_ptr<refcountedTransport>>& table, Pick pick) {
  // The map is ordered by port, so among several matches the lowest port wins.
  for (const auto& [port, transport] : table) {
    if (pick(*transport)) return transport;
  }
  return nullptr;
}

}  // namespace

base::Result<void> checkNetwork(std::string_view network, const base::Endpoint& addr) {
  // The name and the family must agree: "udp4" with ::1 is refused, and so is a plain "udp".
  const bool ok = (network == "udp4" && addr.Family() == AF_INET) ||
                  (network == "udp6" && addr.Family() == AF_INET6);
  if (!ok) return std::unexpected(base::Error("invalid network: must be either udp4 or udp6"));
  return {};
}

base::Result<std::shared_ptr<::quic::PacketConn>> defaultListenUDP(std::string_view network,
                                                                   const base::Endpoint& local) {
  if (auto ok = checkNetwork(network, local); !ok) return std::unexpected(ok.error());
  auto socket = ::quic::UdpSocket::Listen(local);
  if (!socket) return std::unexpected(std::move(socket).error());
  return std::shared_ptr<::quic::PacketConn>(std::move(*socket));
}

refcountedTransport::refcountedTransport(std::shared_ptr<::quic::Transport> transport,
                                         std::shared_ptr<::quic::PacketConn> conn,
                                         base::Clock& clock,
                                         std::shared_ptr<base::Event> borrow_done)
    : transport_(std::move(transport)),
      conn_(std::move(conn)),
      clock_(clock),
      borrowDoneSignal_(std::move(borrow_done)) {}

void refcountedTransport::IncreaseCount() {
  std::lock_guard lock(mutex_);
  ++refCount_;
  // A socket in use has no idle time, so taking it again within the grace period cancels its
  // collection.
  unusedSince_.reset();
}

void refcountedTransport::DecreaseCount() {
  std::lock_guard lock(mutex_);
  // Only the step to zero stamps the time: going from 2 to 1 leaves the socket in use.
  if (--refCount_ == 0) unusedSince_ = clock_.Now();
}

bool refcountedTransport::ShouldGarbageCollect(base::Time now) const {
  std::lock_guard lock(mutex_);
  // A socket that was never referenced has no stamp and is not collected, which keeps a lent one
  // in the pool until its first use ends. The comparison is strict: released at 20 s, it is kept
  // by a sweep at 30 s, as 20 + 10 < 30 is false, and goes at the next one.
  return unusedSince_ && *unusedSince_ + kMaxUnusedDuration < now;
}

int refcountedTransport::RefCount() const {
  std::lock_guard lock(mutex_);
  return refCount_;
}

void refcountedTransport::associate(const void* association) {
  if (association == nullptr) return;
  std::lock_guard lock(mutex_);
  // The pointer serves as an identity and is not dereferenced. Repeats collapse in the set, and
  // entries stay for the life of this object.
  assocations_.insert(association);
}

bool refcountedTransport::hasAssociation(const void* association) const {
  if (association == nullptr) return true;
  std::lock_guard lock(mutex_);
  return assocations_.contains(association);
}

base::Result<void> refcountedTransport::Close() {
  {
    // The flag is set under the lock and the closing done outside it, so one caller does the work
    // and the others return without waiting for it.
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    closed_ = true;
  }
  // The lender owns a lent socket.
  if (borrowDoneSignal_) {
    borrowDoneSignal_->Fire();
    return {};
  }
  // The endpoint is closed before the socket it runs on. A failure of the first does not skip the
  // second, and both errors are reported together.
  std::vector<base::Error> errors;
  if (auto r = transport_->Close(); !r) errors.push_back(r.error());
  if (auto r = conn_->Close(); !r) errors.push_back(r.error());
  if (auto err = base::Join(std::move(errors))) return std::unexpected(*err);
  return {};
}

reuse::reuse(::quic::StatelessResetKey srk, ::quic::handshake::TokenProtectorKey token_key,
             ListenUDPFunc listen_udp, SourceIPSelectorFunc source_ip_selector_fn,
             base::Clock& clock)
    : statelessResetKey_(srk),
      tokenGeneratorKey_(token_key),
      listenUDP_(std::move(listen_udp)),
      sourceIPSelectorFn_(std::move(source_ip_selector_fn)),
      clock_(clock) {
  // Started in the body, once the other members are initialised, because the task uses the clock,
  // the lock and the tables.
  collector_ = std::make_unique<base::Task>([this](const base::Context& ctx) { runCollector(ctx); },
                                            base::TaskOptions{.name = "quic-reuse-gc"});
}

reuse::~reuse() { Close(); }

void reuse::runCollector(const base::Context& ctx) {
  base::Ticker ticker(clock_, kGarbageCollectInterval);
  while (true) {
    auto tick = ticker.Channel().Pop(ctx);
    // Pop gives nothing once the task is cancelled, which is how Close ends the loop.
    if (!tick) return;
    collectGarbage(clock_.Now());
    // Counted after the sweep, so whoever sees the number rise can rely on that round being done.
    sweeps_.fetch_add(1);
  }
}

void reuse::collectGarbage(base::Time now) {
  // Held for the whole sweep, so no listen or dial can pick a socket between the idle check and
  // its removal. Each socket's own lock is taken inside this one.
  std::lock_guard lock(mutex_);
  auto sweep = [now](portTable& table) {
    std::erase_if(table, [now](const auto& entry) {
      if (!entry.second->ShouldGarbageCollect(now)) return false;
      (void)entry.second->Close();
      return true;
    });
  };
  sweep(globalListeners_);
  sweep(globalDialers_);
  bool ip_gone = false;
  // The iterator moves on by erase or by increment, not both; an IP whose last socket went loses
  // its table too.
  for (auto it = unicast_.begin(); it != unicast_.end();) {
    sweep(it->second);
    if (it->second.empty()) {
      it = unicast_.erase(it);
      ip_gone = true;
    } else {
      ++it;
    }
  }
  // The snapshot depends on the set of bound IPs, so losing one of several ports on an IP does not
  // call for a new one.
  if (!ip_gone) return;
  if (unicast_.empty()) {
    routes_.reset();
  } else {
    resnapshotLocked();
  }
}

void reuse::resnapshotLocked() {
  auto selector = sourceIPSelectorFn_();
  // Without a snapshot dials choose without a source address.
  routes_ = selector ? std::shared_ptr<SourceIPSelector>(std::move(*selector)) : nullptr;
}

void reuse::Close() {
  // The collector is joined before the lock is taken: a sweep needs mutex_, so waiting for it with
  // the lock held would deadlock.
  collector_->Cancel();
  collector_->Join();
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // The tables keep their entries: a closed socket answers every later use with its error.
  for (auto* table : {&globalListeners_, &globalDialers_}) {
    for (const auto& [port, transport] : *table) (void)transport->Close();
  }
  for (const auto& [ip, table] : unicast_) {
    for (const auto& [port, transport] : table) (void)transport->Close();
  }
}

base::Result<std::shared_ptr<refcountedTransport>> reuse::open(std::string_view network,
                                                               const base::Endpoint& local,
                                                               bool with_token_key) {
  auto conn = listenUDP_(network, local);
  if (!conn) return std::unexpected(std::move(conn).error());
  auto transport = std::make_shared<::quic::Transport>();
  // The endpoint and the wrapper share the socket, so it is copied here and moved only in the
  // return.
  transport->Conn = *conn;
  transport->StatelessResetKey = statelessResetKey_;
  // A listening socket's endpoint draws a random token key of its own when it starts.
  if (with_token_key) transport->TokenGeneratorKey = tokenGeneratorKey_;
  // The result is in no table and has no reference yet; the caller files it and counts it.
  return std::make_shared<refcountedTransport>(std::move(transport), std::move(*conn), clock_);
}

base::Result<std::shared_ptr<refcountedTransport>> reuse::TransportForListen(
    std::string_view network, const base::Endpoint& local) {
  if (auto ok = checkNetwork(network, local); !ok) return std::unexpected(ok.error());
  // Held while opening too, so two listens cannot both claim the same dialling socket or change
  // the tables in between.
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(::quic::newErrTransportClosed());
  if (IsUnspecified(local)) {
    // With dialling sockets on ports 40001 and 40002, a listen on port 0 takes 40001, one on 40002
    // takes that, and one on 5000 finds none and opens its own.
    auto it = local.Port() != 0 ? globalDialers_.find(local.Port()) : globalDialers_.begin();
    if (it != globalDialers_.end()) {
      // Copied before the erase, which destroys the entry that it points to.
      auto transport = it->second;
      globalDialers_.erase(it);
      globalListeners_[transport->LocalAddr().Port()] = transport;
      transport->IncreaseCount();
      return transport;
    }
  }
  auto transport = open(network, local, false);
  if (!transport) return std::unexpected(std::move(transport).error());
  (*transport)->IncreaseCount();
  // Filed under the address actually bound, as a request for port 0 gets its real port only now.
  const base::Endpoint bound = (*transport)->LocalAddr();
  if (IsUnspecified(bound)) {
    globalListeners_[bound.Port()] = *transport;
  } else {
    // Reached only after a successful open, so a failed listen leaves no empty table behind.
    auto [it, is_new] = unicast_.try_emplace(bound.IPString());
    it->second[bound.Port()] = *transport;
    if (is_new) resnapshotLocked();
  }
  return *transport;
}

base::Result<std::shared_ptr<refcountedTransport>> reuse::transportWithAssociationForDial(
    const void* association, std::string_view network, const base::Endpoint& remote) {
  if (auto ok = checkNetwork(network, remote); !ok) return std::unexpected(ok.error());
  std::shared_ptr<SourceIPSelector> routes;
  {
    // Only the pointer is copied under the lock. The shared copy keeps the snapshot alive during
    // the lookup even if the pool replaces it meanwhile.
    std::lock_guard lock(mutex_);
    routes = routes_;
  }
  std::optional<std::string> source;
  if (routes) {
    auto ip = routes->PreferredSourceIPForDestination(remote);
    // An unspecified answer names no usable source, so the search goes straight to the global
    // sockets.
    if (ip && !IsUnspecified(*ip)) source = ip->IPString();
  }
  auto has = [association](const refcountedTransport& t) { return t.hasAssociation(association); };
  auto any = [](const refcountedTransport&) { return true; };

  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(::quic::newErrTransportClosed());
  std::shared_ptr<refcountedTransport> chosen;
  if (source) {
    if (auto it = unicast_.find(*source); it != unicast_.end() && !it->second.empty()) {
      chosen = First(it->second, has);
      // The source address outweighs the association: if no socket on that IP carries it, the one
      // with the lowest port is used rather than a global listener that does.
      if (!chosen) chosen = it->second.begin()->second;
    }
  }
  if (!chosen) chosen = First(globalListeners_, has);
  if (!chosen) chosen = First(globalListeners_, any);
  if (!chosen) chosen = First(globalDialers_, any);
  if (!chosen) {
    auto opened = open(network, AnyAddr(network), true);
    if (!opened) return std::unexpected(std::move(opened).error());
    chosen = *opened;
    // Filed as a dialler so that later dials share it and a listen on an unspecified address can
    // take it over.
    globalDialers_[chosen->LocalAddr().Port()] = chosen;
  }
  // Counted before the pool's lock is released; otherwise the collector could close an idle socket
  // just chosen.
  chosen->IncreaseCount();
  return chosen;
}

base::Result<void> reuse::AddTransport(std::shared_ptr<refcountedTransport> transport,
                                       const base::Endpoint& local) {
  std::lock_guard lock(mutex_);
  if (!IsUnspecified(local)) {
    return std::unexpected(base::Error("adding transport for specific IP not supported"));
  }
  // An occupied port is refused, since overwriting the entry would drop a socket the pool has not
  // closed.
  if (globalDialers_.contains(local.Port())) {
    return std::unexpected(base::Errorf("already have global dialer for port {}", local.Port()));
  }
  globalDialers_[local.Port()] = std::move(transport);
  return {};
}

base::Result<void> reuse::AssertTransportExists(
    const std::shared_ptr<refcountedTransport>& transport) {
  // Sockets are compared by pointer, so another object with the same address is a conflict, not a
  // match. An unspecified address is looked up among the global listeners, not the diallers.
  const base::Endpoint local = transport->LocalAddr();
  std::lock_guard lock(mutex_);
  const base::Error not_found("transport not found");
  if (IsUnspecified(local)) {
    auto it = globalListeners_.find(local.Port());
    if (it == globalListeners_.end()) return std::unexpected(not_found);
    if (it->second != transport) {
      return std::unexpected(base::Error("two global listeners on the same port"));
    }
    return {};
  }
  auto ip = unicast_.find(local.IPString());
  if (ip == unicast_.end()) return std::unexpected(not_found);
  auto it = ip->second.find(local.Port());
  if (it == ip->second.end()) return std::unexpected(not_found);
  if (it->second != transport) {
    return std::unexpected(base::Error("two unicast listeners on same ip:port"));
  }
  return {};
}

}  // namespace p2p::quicreuse
