/*
 * Keeps the table of a node's open connections, opens streams over them and runs the swarm's start
 * and shutdown. addConn turns a transport connection into a table entry, wakes whoever waits for
 * an unlimited connection and tells the notifiees; removeConn takes the entry out again. NewStream
 * picks the best entry of a peer, dials when there is none and waits for a better one when the
 * entry is limited. The tables are optionals: NewSwarm fills them, Close empties them, and a
 * missing table means the swarm is closed. Counts in refs_ let Close wait for work still running.
 */
#include "p2p-stack/p2p/net/swarm/swarm.h"

#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_set>

#include <fmt/format.h>

#include "base/select.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"
#include "p2p-stack/p2p/net/swarm/madns_resolver.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"
#include "p2p-stack/p2p/net/swarm/swarm_stream.h"

namespace p2p::swarm {
namespace {

// Direct means that the transport carrying the connection is not a proxy; it says nothing about
// limits, which are judged separately.
bool isDirectConn(const Conn& c) { return !c.transportConn().Transport().Proxy(); }

// Whether `a` is the better of two open connections: unlimited, then direct, then the one with
// at least as many streams (so among equals the later one).
bool isBetterConn(const Conn& a, const Conn& b) {
  network::ConnStats sa = a.Stat();
  network::ConnStats sb = b.Stat();
  // The criteria are strictly ranked, so a lower one counts only on a tie above it: an unlimited
  // proxied connection with 0 streams beats a limited direct one with 9.
  if (sa.Stats.Limited != sb.Stats.Limited) return !sa.Stats.Limited;
  bool da = isDirectConn(a);
  bool db = isDirectConn(b);
  if (da != db) return da;
  return sa.NumStreams >= sb.NumStreams;
}

}  // namespace

// These errors are allocated and never freed, so the references stay valid even for code that runs
// while the process exits.
const base::Error& ErrSwarmClosed = *new base::Error("swarm closed");
const base::Error& ErrGaterDisallowedConnection =
    *new base::Error("gater disallows connection to peer");
const base::Error& ErrConnClosed = *new base::Error("connection closed");

// Like the other options, this runs inside NewSwarm after the defaults are set and before the
// back-off, detector and limiter are built, so what it stores replaces the default and is what
// those parts receive.
Option WithConnectionGater(std::shared_ptr<network::ConnectionGater> gater) {
  return [gater](Swarm& s) -> base::Result<void> {
    s.gater_ = gater;
    return {};
  };
}
Option WithMultiaddrResolver(std::shared_ptr<network::MultiaddrDNSResolver> r) {
  return [r](Swarm& s) -> base::Result<void> {
    s.multiaddrResolver_ = r;
    return {};
  };
}
Option WithMetrics(std::shared_ptr<metrics::Reporter> reporter) {
  return [reporter](Swarm& s) -> base::Result<void> {
    s.bwc_ = reporter;
    return {};
  };
}
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer) {
  return [tracer](Swarm& s) -> base::Result<void> {
    s.metricsTracer_ = tracer;
    return {};
  };
}
Option WithDialTimeout(base::Duration timeout) {
  return [timeout](Swarm& s) -> base::Result<void> {
    s.dialTimeout_ = timeout;
    return {};
  };
}
// A null manager is accepted here; NewSwarm then puts a NullResourceManager in its place.
Option WithResourceManager(std::shared_ptr<network::ResourceManager> rcmgr) {
  return [rcmgr](Swarm& s) -> base::Result<void> {
    s.rcmgr_ = rcmgr;
    return {};
  };
}
Option WithDialRanker(network::DialRanker ranker) {
  return [ranker](Swarm& s) -> base::Result<void> {
    // An empty function would overwrite the default ranker and fail only when called, so it is
    // refused while the swarm is being built.
    if (!ranker) return std::unexpected(base::Error("swarm: dial ranker cannot be nil"));
    s.dialRanker_ = ranker;
    return {};
  };
}
// A null counter is accepted too: it replaces the default one and leaves UDP black-hole detection
// off.
Option WithUDPBlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> c) {
  return [c](Swarm& s) -> base::Result<void> {
    s.udpBHF_ = c;
    return {};
  };
}
Option WithIPv6BlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> c) {
  return [c](Swarm& s) -> base::Result<void> {
    s.ipv6BHF_ = c;
    return {};
  };
}
Option WithReadOnlyBlackHoleDetector() {
  return [](Swarm& s) -> base::Result<void> {
    s.readOnlyBHD_ = true;
    return {};
  };
}
// Only the address is kept, so the clock must outlive the swarm.
Option WithClock(base::Clock& clock) {
  return [&clock](Swarm& s) -> base::Result<void> {
    s.clock_ = &clock;
    return {};
  };
}

base::Result<std::shared_ptr<Swarm>> NewSwarm(const peer::ID& local,
                                              std::shared_ptr<peerstore::Peerstore> peers,
                                              event::Bus& bus, std::vector<Option> opts) {
  // Obtained before anything else is built, so a bus that refuses the emitter leaves nothing to
  // undo.
  base::Result<std::unique_ptr<event::Emitter>> emitter =
      bus.Emitter(event::EventType::Of<event::EvtPeerConnectednessChanged>());
  if (!emitter) return std::unexpected(emitter.error());

  // The constructor is private and open to this friend function only; std::make_shared could not
  // call it.
  std::shared_ptr<Swarm> s(new Swarm());
  s->local_ = local;
  s->peers_ = std::move(peers);
  s->emitter_ = std::move(*emitter);
  s->multiaddrResolver_ =
      std::make_shared<ResolverFromMaDNS>(std::make_shared<multiaddr::Resolver>());
  s->dialRanker_ = DefaultDialRanker;
  s->udpBHF_ = BlackHoleSuccessCounter::New(100, 5, "UDP").value();
  s->ipv6BHF_ = BlackHoleSuccessCounter::New(100, 5, "IPv6").value();
  // An engaged but empty table means "open, nothing in it yet". Without these calls the swarm
  // would look closed from the start and addConn would refuse every connection.
  s->conns_.m.emplace();
  s->transports_.m.emplace();
  s->listeners_.m.emplace();
  // The callbacks below live in members of the swarm, so they hold a plain pointer. A shared_ptr
  // would make the swarm keep itself alive and its destructor would never run.
  Swarm* raw = s.get();
  s->connectednessEventEmitter_ = std::make_unique<connectednessEventEmitter>(
      [raw](const peer::ID& p) { return raw->Connectedness(p); }, *s->emitter_);

  for (const Option& opt : opts) {
    // A refusal drops the half-built swarm, whose destructor calls Close. Whatever Close uses must
    // therefore be set before this loop or be checked for null there, as backf_ is.
    if (base::Result<void> res = opt(*s); !res) return std::unexpected(res.error());
  }
  if (!s->rcmgr_) s->rcmgr_ = std::make_shared<network::NullResourceManager>();

  // From here on the parts take the clock, counters and tracer chosen by the options, so none of
  // them may be built before the loop.
  s->backf_ = std::make_unique<DialBackoff>(*s->clock_);
  s->backf_->init(s->ctx_.first);
  s->bhd_ = std::make_unique<blackHoleDetector>(s->udpBHF_, s->ipv6BHF_, s->metricsTracer_,
                                                s->readOnlyBHD_);
  s->limiter_ = newDialLimiter(
      [raw](const base::Context& ctx, const peer::ID& p, const multiaddr::Multiaddr& a,
            DialUpdateChan& updates) { return raw->dialAddr(ctx, p, a, updates); },
      *s->clock_);
  s->dsync_ =
      std::make_unique<dialSync>([raw](const peer::ID& p, std::shared_ptr<DialRequestChan> reqch) {
        raw->dialWorkerLoop(p, std::move(reqch));
      });
  return s;
}

Swarm::~Swarm() {
  (void)Close();
  std::list<std::unique_ptr<base::Task>> tasks;
  {
    // The list is moved out under the lock and joined without it: a task takes tasksMu_ in its
    // last step, so joining it with the lock held would deadlock. A task that gets there after the
    // swap finds the list empty and cannot touch the ones being joined.
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

std::string Swarm::String() const { return fmt::format("<Swarm {}>", local_); }

void Swarm::spawn(std::string name, std::function<void()> fn) {
  // Declared before the lock guard and so destroyed after it, which is what puts the joins outside
  // the lock.
  std::list<std::unique_ptr<base::Task>> finished;  // joined after the lock
  std::lock_guard lock(tasksMu_);
  takeFinished(finished);
  tasks_.push_back(std::make_unique<base::Task>(
      [this, fn = std::move(fn)](const base::Context&) mutable {
        // What the function holds (a connection, a stream) goes as soon as it returns, and the
        // tasks that finished before this one are joined now rather than at the next spawn: an
        // idle swarm keeps at most this one finished task.
        std::move(fn)();
        fn = nullptr;
        // Outlives the inner scope, so these joins also happen without tasksMu_. The running task
        // is not finished yet and so does not collect itself.
        std::list<std::unique_ptr<base::Task>> done;
        {
          std::lock_guard reap(tasksMu_);
          takeFinished(done);
        }
      },
      base::TaskOptions{.name = std::move(name), .stack_size = 256 * 1024}));
}

void Swarm::takeFinished(std::list<std::unique_ptr<base::Task>>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, because splicing moves the node into `out` and `it` would then walk
    // the wrong list.
    auto next = std::next(it);
    if ((*it)->IsFinished()) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

// Returns a snapshot: the shared pointers keep the connections alive, but some may already be
// closed or leave the table right after the lock is released.
std::vector<std::shared_ptr<network::Conn>> Swarm::Conns() const {
  std::shared_lock lock(conns_.mu);
  std::vector<std::shared_ptr<network::Conn>> out;
  if (!conns_.m) return out;
  for (const auto& [p, cs] : *conns_.m) out.insert(out.end(), cs.begin(), cs.end());
  return out;
}

std::vector<std::shared_ptr<network::Conn>> Swarm::ConnsToPeer(const peer::ID& peer) const {
  std::shared_lock lock(conns_.mu);
  std::vector<std::shared_ptr<network::Conn>> out;
  if (!conns_.m) return out;
  if (auto it = conns_.m->find(peer); it != conns_.m->end()) {
    out.assign(it->second.begin(), it->second.end());
  }
  return out;
}

std::vector<peer::ID> Swarm::Peers() const {
  std::shared_lock lock(conns_.mu);
  std::vector<peer::ID> out;
  if (!conns_.m) return out;
  // Each peer appears once, and only with at least one table entry, because removeConn erases a
  // peer whose last connection goes.
  for (const auto& [p, cs] : *conns_.m) out.push_back(p);
  return out;
}

std::shared_ptr<Conn> Swarm::bestConnToPeer(const peer::ID& peer) const {
  std::shared_lock lock(conns_.mu);
  std::shared_ptr<Conn> best;
  if (!conns_.m) return best;
  auto it = conns_.m->find(peer);
  if (it == conns_.m->end()) return best;
  for (const std::shared_ptr<Conn>& c : it->second) {
    // A connection can still be in the table after its transport connection has closed; choosing
    // it would only make the next stream fail.
    if (c->transportConn().IsClosed()) continue;
    if (!best || isBetterConn(*c, *best)) best = c;
  }
  return best;
}

std::shared_ptr<Conn> Swarm::bestAcceptableConnToPeer(const base::Context& ctx,
                                                      const peer::ID& peer) const {
  std::shared_ptr<Conn> c = bestConnToPeer(peer);
  if (c && network::GetForceDirectDial(ctx).first && !isDirectConn(*c)) return nullptr;
  return c;
}

network::Connectedness Swarm::Connectedness(const peer::ID& peer) const {
  std::shared_lock lock(conns_.mu);
  return connectednessUnlocked(peer);
}

// The caller holds conns_.mu. One open unlimited connection settles the answer as Connected;
// Limited needs at least one open connection with all the open ones limited. A peer with one
// closed and one limited connection is Limited, and one with only closed entries is NotConnected.
network::Connectedness Swarm::connectednessUnlocked(const peer::ID& peer) const {
  if (!conns_.m) return network::Connectedness::NotConnected;
  auto it = conns_.m->find(peer);
  if (it == conns_.m->end()) return network::Connectedness::NotConnected;
  bool limited = false;
  for (const std::shared_ptr<Conn>& c : it->second) {
    if (c->IsClosed()) continue;
    if (!c->Stat().Stats.Limited) return network::Connectedness::Connected;
    limited = true;
  }
  return limited ? network::Connectedness::Limited : network::Connectedness::NotConnected;
}

base::Result<std::shared_ptr<network::Conn>> Swarm::DialPeer(const base::Context& ctx,
                                                             const peer::ID& peer) {
  base::Result<std::shared_ptr<Conn>> c = dialPeer(ctx, peer);
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<network::Conn>(*c);
}

base::Result<std::shared_ptr<network::Stream>> Swarm::NewStream(const base::Context& ctx,
                                                                const peer::ID& peer) {
  Log().Debugf("[{}] opening stream to peer [{}]", local_, peer);
  int dials = 0;
  // Goes round again only when the chosen connection closed under the stream attempt. At most one
  // dial is made per call: if the dialled connection closes and no other is left, the counter
  // reaches 2 and the call fails.
  for (;;) {
    std::shared_ptr<Conn> c = bestConnToPeer(peer);
    if (!c) {
      // A context that forbids dialling gets an error here, yet it can still use a connection that
      // already exists.
      if (network::GetNoDial(ctx).first) return std::unexpected(network::ErrNoConn);
      if (++dials > 1) return std::unexpected(base::Error("max dial attempts exceeded"));
      base::Result<std::shared_ptr<Conn>> dialed = dialPeer(ctx, peer);
      if (!dialed) return std::unexpected(dialed.error());
      c = *dialed;
    }
    // A limited connection carries a stream only if the context allows it; otherwise the call
    // waits for an unlimited one, and does not dial for it.
    if (c->Stat().Stats.Limited && !network::GetAllowLimitedConn(ctx).first) {
      base::Result<std::shared_ptr<Conn>> direct = waitForDirectConn(ctx, peer);
      if (!direct) {
        Log().Debugf("failed to get direct connection to a limited peer {}: {}", peer,
                     direct.error().Message());
        return std::unexpected(direct.error());
      }
      c = *direct;
    }
    base::Result<std::shared_ptr<network::Stream>> s = c->NewStream(ctx);
    if (s) return s;
    // The connection is still open, so the failure concerns the stream itself and trying again
    // would not help.
    if (!c->IsClosed()) return std::unexpected(s.error());
  }
}

base::Result<std::shared_ptr<Conn>> Swarm::waitForDirectConn(const base::Context& ctx,
                                                             const peer::ID& peer) {
  auto signal = std::make_shared<base::Event>();
  auto drop_signal = [&] {
    std::lock_guard lock(directConnNotifs_.mu);
    if (auto it = directConnNotifs_.m.find(peer); it != directConnNotifs_.m.end()) {
      std::erase(it->second, signal);
      // Empty lists are erased so that peers nobody waits for any more do not pile up in the map.
      if (it->second.empty()) directConnNotifs_.m.erase(it);
    }
  };
  // Registered before looking, so a direct connection added after the look fires the signal;
  // the table is read without the waiters' lock, which addConn takes under a notification lock.
  {
    std::lock_guard lock(directConnNotifs_.mu);
    directConnNotifs_.m[peer].push_back(signal);
  }
  // The wait is needed only while the best connection is limited. With no connection at all there
  // is nothing to wait beside, so the call fails at once; an unlimited one is returned straight
  // away.
  if (std::shared_ptr<Conn> c = bestConnToPeer(peer); !c || !c->Stat().Stats.Limited) {
    drop_signal();
    if (!c) return std::unexpected(network::ErrNoConn);
    return c;
  }
  // The wait ends at the caller's own deadline or after the peer-dial time-out, whichever comes
  // first, with the time-out measured on the swarm's clock.
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, network::GetDialPeerTimeout(ctx), *clock_);
  base::ScopeExit release([&] { cancel(); });
  bool fired = false;
  base::Select().OnEvent(*signal, [&] { fired = true; }).OnDone(wait_ctx, [] {}).Wait();
  // No drop_signal on this path, since addConn erased the peer's whole waiter list when it fired.
  // The table is read again because the new connection may have closed in the meantime, leaving
  // none or only a limited one.
  if (fired) {
    std::shared_ptr<Conn> c = bestConnToPeer(peer);
    if (!c) return std::unexpected(network::ErrNoConn);
    if (c->Stat().Stats.Limited) return std::unexpected(network::ErrLimitedConn);
    return c;
  }
  // If addConn fired at the same moment as the time-out, the entry is already gone and this does
  // nothing.
  drop_signal();
  return std::unexpected(wait_ctx.Cause());
}

base::Result<void> Swarm::ClosePeer(const peer::ID& peer) {
  std::vector<std::shared_ptr<network::Conn>> conns = ConnsToPeer(peer);
  if (conns.empty()) return {};
  // A single connection is closed on the caller's thread, which saves a task and returns its error
  // unwrapped.
  if (conns.size() == 1) return conns[0]->Close();
  base::Mutex mu;
  std::vector<std::string> failures;
  {
    // Leaving this scope joins the closers. Only then may `failures` be read without the mutex,
    // and only then may the locals captured by reference go away.
    std::vector<std::unique_ptr<base::Task>> closers;
    for (const std::shared_ptr<network::Conn>& c : conns) {
      closers.push_back(std::make_unique<base::Task>(
          [&, c](const base::Context&) {
            if (base::Result<void> res = c->Close(); !res) {
              std::lock_guard lock(mu);
              failures.push_back(res.error().Message());
            }
          },
          base::TaskOptions{.name = "swarm-closepeer", .stack_size = 128 * 1024}));
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(base::Error(
      fmt::format("when disconnecting from peer {}: {}", peer, fmt::join(failures, ", "))));
}

void Swarm::Notify(std::shared_ptr<network::Notifiee> notifiee) {
  std::unique_lock lock(notifs_.mu);
  // The same notifiee registered twice is kept once, so it hears each event once and one
  // StopNotify removes it.
  if (std::find(notifs_.m.begin(), notifs_.m.end(), notifiee) == notifs_.m.end()) {
    notifs_.m.push_back(std::move(notifiee));
  }
}

void Swarm::StopNotify(const std::shared_ptr<network::Notifiee>& notifiee) {
  // The exclusive lock waits for a notifyAll in progress, so once this returns notifyAll no longer
  // calls the notifiee. For the same reason a notifiee calling it from its own callback would
  // deadlock.
  std::unique_lock lock(notifs_.mu);
  std::erase(notifs_.m, notifiee);
}

void Swarm::notifyAll(const std::function<void(network::Notifiee&)>& notify) {
  std::shared_lock lock(notifs_.mu);
  for (const std::shared_ptr<network::Notifiee>& n : notifs_.m) notify(*n);
}

void Swarm::SetStreamHandler(network::StreamHandler handler) {
  // Each handler gets its own shared object, swapped in atomically; a thread that loaded the
  // previous one can finish with it.
  streamh_.store(std::make_shared<network::StreamHandler>(std::move(handler)));
}

// Null until SetStreamHandler is first called.
std::shared_ptr<network::StreamHandler> Swarm::StreamHandler() const { return streamh_.load(); }

base::Result<std::shared_ptr<Conn>> Swarm::addConn(std::shared_ptr<network::CapableConn> tc,
                                                   network::Direction dir) {
  peer::ID p = tc->RemotePeer();
  network::ConnStats stat;
  // A transport connection that reports its own stats, such as being limited, passes them on;
  // otherwise they start out at their defaults. Direction and opening time are overwritten either
  // way.
  if (auto* cs = dynamic_cast<network::ConnStat*>(tc.get())) stat = cs->Stat();
  stat.Stats.Direction = dir;
  stat.Stats.Opened = base::WallTime::clock::now();

  auto c = std::make_shared<Conn>(++nextConnID_, tc, *this, stat);
  // Asked while the connection is not yet in the table or counted, so a refusal has only the
  // transport connection to close. The caller gets the gater error even if that close fails.
  if (gater_) {
    if (auto [allow, reason] = gater_->InterceptUpgraded(c); !allow) {
      if (base::Result<void> res = tc->CloseWithError(0x1007); !res) {
        Log().Warnf("failed to close connection with peer {} and addr {}; err: {}", p,
                    tc->RemoteMultiaddr(), res.error().Message());
      }
      return std::unexpected(ErrGaterDisallowedConnection);
    }
  }
  if (crypto::PubKeyPtr pk = tc->RemotePublicKey()) (void)peers_->AddPubKey(p, pk);
  // Any connection that passes the gater, inbound ones included, ends the peer's dial back-off.
  backf_->Clear(p);

  // Held from before the connection becomes visible until Connected went out, so that no
  // Disconnected overtakes it. Taken before the table's lock, in the order the notification
  // paths take the two (a notifiee may ask for connectedness).
  std::unique_lock notify_lock(c->notifyLk_);
  {
    std::unique_lock lock(conns_.mu);
    // Close took the table away while this connection was being set up. Both locks are released
    // before the transport connection is closed, and nothing was counted or announced that would
    // need undoing.
    if (!conns_.m) {
      lock.unlock();
      notify_lock.unlock();
      (void)tc->Close();
      return std::unexpected(ErrSwarmClosed);
    }
    {
      std::lock_guard streams_lock(c->streams_.mu);
      c->streams_.m.emplace();
    }
    (*conns_.m)[p].push_back(c);
    // Counted under the table's lock. Close takes that lock to remove the table before it waits on
    // refs_, so a connection is either counted before the wait or refused above; counting after
    // the unlock could let Close finish too early.
    refs_.Add(2);
  }
  // Called without conns_.mu, because the emitter's callback is Connectedness, which takes that
  // lock.
  connectednessEventEmitter_->AddConn(p);
  // Limited connections wake nobody, since a waiter wants an unlimited one. The connection is
  // already in the table, so a woken waiter that looks it up can find it.
  if (!stat.Stats.Limited) {
    std::lock_guard lock(directConnNotifs_.mu);
    if (auto it = directConnNotifs_.m.find(p); it != directConnNotifs_.m.end()) {
      for (const std::shared_ptr<base::Event>& e : it->second) e->Fire();
      directConnNotifs_.m.erase(it);
    }
  }
  notifyAll([&](network::Notifiee& n) { n.Connected(*this, c); });
  notify_lock.unlock();
  // Comes after the Connected notifications, so whatever the connection sets going here follows
  // them.
  c->start();
  return c;
}

void Swarm::removeConn(const Conn& c) {
  peer::ID p = c.RemotePeer();
  std::unique_lock lock(conns_.mu);
  if (!conns_.m) return;
  auto it = conns_.m->find(p);
  if (it == conns_.m->end()) return;
  // Matched by address, so other connections to the same peer stay. The table may have held the
  // last reference but the caller's, so the caller must keep `c` alive through the call.
  std::erase_if(it->second, [&](const std::shared_ptr<Conn>& x) { return x.get() == &c; });
  if (it->second.empty()) conns_.m->erase(it);
}

base::Result<void> Swarm::Close() {
  closeOnce_.Do([this] {
    ctx_.second();
    closeListeners();
    std::unordered_map<peer::ID, std::vector<std::shared_ptr<Conn>>> conns;
    {
      std::unique_lock lock(conns_.mu);
      // Moved out so that the connections are closed without conns_.mu, which removeConn also
      // takes. Resetting the table makes later addConn calls fail with ErrSwarmClosed.
      if (conns_.m) conns.swap(*conns_.m);
      conns_.m.reset();
    }
    {
      std::vector<std::unique_ptr<base::Task>> closers;
      for (const auto& [p, cs] : conns) {
        for (const std::shared_ptr<Conn>& c : cs) {
          closers.push_back(std::make_unique<base::Task>(
              [c](const base::Context&) {
                if (base::Result<void> res = c->Close(); !res) {
                  Log().Errorf("error when shutting down connection: {}", res.error().Message());
                }
              },
              base::TaskOptions{.name = "swarm-close", .stack_size = 128 * 1024}));
        }
      }
    }
    // Everything counted must end before the emitters close, as it may still report changes. The
    // connectedness emitter goes first because it holds a reference to *emitter_.
    refs_.Wait();
    connectednessEventEmitter_->Close();
    (void)emitter_->Close();

    std::unordered_map<int, std::shared_ptr<network::Transport>> transports;
    {
      std::unique_lock lock(transports_.mu);
      if (transports_.m) transports.swap(*transports_.m);
      transports_.m.reset();
    }
    std::unordered_set<network::Transport*> seen;
    std::vector<std::unique_ptr<base::Task>> closers;
    for (const auto& [code, t] : transports) {
      auto* closer = dynamic_cast<network::TransportCloser*>(t.get());
      // One transport can be stored under several protocol codes; the set of pointers makes sure
      // it is closed once. With two codes leading to the same object, the second insert fails and
      // no second task starts.
      if (!closer || !seen.insert(t.get()).second) continue;
      closers.push_back(std::make_unique<base::Task>(
          [t, closer](const base::Context&) {
            if (base::Result<void> res = closer->Close(); !res) {
              Log().Errorf("error when closing down transport {}: {}", typeid(*t).name(),
                           res.error().Message());
            }
          },
          base::TaskOptions{.name = "swarm-tptclose", .stack_size = 128 * 1024}));
    }
    // Cancelled with the swarm's context above; joined here rather than when the swarm is
    // destroyed, which may be long after Close. None when an option refused the new swarm.
    if (backf_) backf_->stop();
  });
  return {};
}

}  // namespace p2p::swarm
