/*
 * Builds, runs and closes a host on top of a network. NewHost assembles the host and its services
 * in dependency order and returns a pointer whose last release closes it; a failure midway closes
 * what exists so far. Start launches the services and the address loop, and Close cancels the
 * context, stops the services, then the network, the peerstore and the loop. Inbound streams are
 * negotiated by the muxer and handed to the registered handler. Outbound ones go through
 * NewStream, which connects, waits for identify and settles on a protocol.
 */
#include "p2p-stack/p2p/host/basic/basic_host.h"

#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/select.h"
#include "base/text.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/p2p/host/basic/log.h"
#include "p2p-stack/p2p/host/basic/stream_wrapper.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/net/connmgr/null_conn_mgr.h"
#include "p2p-stack/p2p/net/swarm/swarm_listen_addrs.h"
#include "p2p-stack/p2p/protocol/identify/metrics_tracer.h"

namespace p2p::basic {

// The owning handle NewHost returns: it holds the services bound to the host, which in turn hold
// the host, so that dropping it closes the host and then frees both (the host keeps only weak
// references to them; a strong one would make each keep the other alive).
struct hostHandle {
  // Not copyable, because a copy's destructor would close the same host.
  hostHandle() = default;
  hostHandle(const hostHandle&) = delete;
  hostHandle& operator=(const hostHandle&) = delete;
  ~hostHandle() {
    // Close expects a fully built host, for instance emitters that are not null. A handle dropped
    // while construction fails is cleaned up by closeBuilt instead.
    if (built) std::ignore = host->Close();
  }

  // Declared first and therefore released last, after the handle has let go of the services.
  std::shared_ptr<BasicHost> host;
  std::shared_ptr<identify::IDService> ids;
  std::shared_ptr<ping::PingService> pings;
  std::shared_ptr<HolePunchService> hps;
  std::shared_ptr<RelayManager> relayManager;
  std::shared_ptr<AutoNATv2> autonatv2;
  bool built = false;
};

namespace {

// Adapts a handler that takes only the stream to the muxer's signature. It has no way to report
// failure, so the result is success whatever the handler did.
host::HandlerFunc WrapHandler(network::StreamHandler handler) {
  return [handler = std::move(handler)](const protocol::ID& /*proto*/,
                                        std::shared_ptr<network::Stream> s) -> base::Result<void> {
    handler(std::move(s));
    return {};
  };
}

// The network's handler of every inbound stream. The deadline follows the stream's own clock,
// the real one.
void newStreamHandler(multistream::Muxer& mux, base::Duration negtimeout,
                      const std::shared_ptr<network::Stream>& s) {
  // Read once, to serve both as the base of the deadline and as the start of the measured time.
  const base::Time start = base::RealClock().Now();
  // Zero or a negative timeout means no deadline, here and where it is cleared below.
  if (negtimeout > base::Duration::zero()) {
    if (auto r = s->SetDeadline(start + negtimeout); !r) {
      Log().Debug("setting stream deadline: " + r.error().Message());
      std::ignore = s->Reset();
      return;
    }
  }
  auto negotiated = mux.Negotiate(s);
  const base::Duration took = base::RealClock().Now() - start;
  if (!negotiated) {
    // A stream may have no connection; the log then shows an empty peer ID.
    const peer::ID remote = s->Conn() ? s->Conn()->RemotePeer() : peer::ID();
    if (negotiated.error().Is(base::kEOF)) {
      // A remote that closes during negotiation is ordinary and logged at debug level; it becomes
      // a warning only if that took longer than kSlowNegotiation.
      Log().Log(took > kSlowNegotiation ? log::Level::kWarn : log::Level::kDebug,
                fmt::format("protocol EOF: {} (took {})", remote, base::DurationString(took)));
    } else {
      Log().Debugf("protocol mux failed: {} (took {}, id:{}, remote peer:{}, remote addr:{})",
                   negotiated.error().Message(), base::DurationString(took), s->ID(), remote,
                   s->Conn() ? s->Conn()->RemoteMultiaddr().String() : "");
    }
    std::ignore = s->ResetWithError(kResetNegotiationFailed);
    return;
  }
  // The deadline was meant for the negotiation alone. Left in place, it would cut off the
  // handler's own reads and writes.
  if (negtimeout > base::Duration::zero()) {
    if (auto r = s->SetDeadline(std::nullopt); !r) {
      Log().Debug("resetting stream deadline: " + r.error().Message());
      std::ignore = s->Reset();
      return;
    }
  }
  // Where the resource manager attaches the stream to the protocol's scope.
  if (auto r = s->SetProtocol(negotiated->Protocol); !r) {
    Log().Debugf("error setting stream protocol: {}", r.error().Message());
    std::ignore = s->ResetWithError(kResetProtocolNotSet);
    return;
  }
  Log().Debugf("negotiated: {} (took {})", negotiated->Protocol, base::DurationString(took));
  if (!negotiated->Handler) {
    std::ignore = s->Reset();  // registered through Mux() without a handler: nobody serves it
    return;
  }
  // The handler runs on this call, so the network's callback returns when the handler does.
  std::ignore = negotiated->Handler(negotiated->Protocol, s);
}

// Waits for the event or the context, whichever comes first, and says in the error that identify
// was what did not finish.
base::Result<void> WaitFor(const base::Context& ctx,
                           const std::shared_ptr<const base::Event>& done) {
  if (auto r = done->Wait(ctx); !r) {
    return std::unexpected(base::Errorf("identify failed to complete: {}", r.error()));
  }
  return {};
}

}  // namespace

// Moves the lookup functions out of `opts`, so NewHost must not read those two fields afterwards.
// The event bus is taken as it is and has to be set by then.
BasicHost::BasicHost(std::shared_ptr<network::Network> n, HostOpts& opts)
    : network_(std::move(n)),
      clock_(opts.Clock ? *opts.Clock : base::RealClock()),
      eventbus_(opts.EventBus),
      routeLookup_(opts.RouteLookup ? std::move(opts.RouteLookup)
                                    : RouteLookupFunc(quicreuse::defaultSourceIPSelectorFn)),
      interfaceAddrs_(opts.InterfaceAddrs ? std::move(opts.InterfaceAddrs)
                                          : InterfaceAddrsFunc(swarm::InterfaceMultiaddrs)),
      disableSignedPeerRecord_(opts.DisableSignedPeerRecord) {}

// Does not close anything itself; closing is left to hostHandle or to closeBuilt.
BasicHost::~BasicHost() = default;

// The services receive handle->host, the host's own pointer, not the one returned at the end. Were
// they given that one, they would keep the handle alive and it would never close the host.
base::Result<std::shared_ptr<BasicHost>> NewHost(std::shared_ptr<network::Network> n,
                                                 HostOpts opts) {
  // Filled in first, because the peerstore manager and the host must share the same bus.
  if (!opts.EventBus) opts.EventBus = eventbus::NewBus();
  auto psm = pstoremanager::NewPeerstoreManager(n->Peerstore(), opts.EventBus, n);
  if (!psm) return std::unexpected(psm.error());

  auto handle = std::make_shared<hostHandle>();
  handle->host.reset(new BasicHost(n, opts));
  BasicHost& h = *handle->host;
  h.psManager_ = std::move(*psm);
  // Whatever fails below closes what was built before it.
  base::ScopeExit undo([&] {
    // Runs before `handle` is released, as it was declared later, so the host's weak references to
    // the services still resolve.
    if (!handle->built) h.closeBuilt();
  });

  h.updateLocalIpAddr();
  for (auto [slot, type] : {std::pair{&h.emitters_.evtLocalProtocolsUpdated,
                                      event::EventType::Of<event::EvtLocalProtocolsUpdated>()},
                            std::pair{&h.emitters_.evtLocalAddrsUpdated,
                                      event::EventType::Of<event::EvtLocalAddressesUpdated>()}}) {
    // Stateful emitters let a later subscriber receive the last event, so one that comes after a
    // protocol change still learns of it.
    auto e = h.eventbus_->Emitter(type, {eventbus::Stateful()});
    if (!e) return std::unexpected(e.error());
    *slot = std::move(*e);
  }

  if (!h.disableSignedPeerRecord_) {
    h.caBook_ = peerstore::GetCertifiedAddrBook(*h.Peerstore());
    if (h.caBook_ == nullptr) {
      return std::unexpected(base::Error("peerstore should also be a certified address book"));
    }
    // Kept for the host's later use; without the key no record about itself can be signed, so
    // construction stops here.
    h.signKey_ = h.Peerstore()->PrivKey(h.ID());
    if (!h.signKey_) return std::unexpected(base::Error("unable to access host key"));
    auto ev = record::Seal(peer::PeerRecordFromAddrInfo({h.ID(), h.Addrs()}), *h.signKey_);
    if (!ev) {
      return std::unexpected(
          base::Errorf("failed to create signed record for self: {}", ev.error()));
    }
    // The permanent TTL keeps the host's own record from expiring.
    if (auto r = h.caBook_->ConsumePeerRecord(*ev, peerstore::kPermanentAddrTTL); !r) {
      return std::unexpected(
          base::Errorf("failed to persist signed record to peerstore: {}", r.error()));
    }
  }

  // Without one in the options the host keeps the muxer it already has. This has to come before
  // the stream handler below, which captures the pointer.
  if (opts.MultistreamMuxer) h.mux_ = opts.MultistreamMuxer;

  std::vector<identify::Option> id_opts = {identify::UserAgent(opts.UserAgent),
                                           identify::ProtocolVersion(opts.ProtocolVersion)};
  if (h.disableSignedPeerRecord_) id_opts.push_back(identify::DisableSignedPeerRecord());
  if (opts.EnableMetrics) {
    std::vector<identify::MetricsTracerOption> tracer_opts;
    if (opts.MetricsRegisterer)
      tracer_opts.push_back(identify::WithRegisterer(opts.MetricsRegisterer));
    id_opts.push_back(identify::WithMetricsTracer(identify::NewMetricsTracer(tracer_opts)));
  }
  if (opts.DisableIdentifyAddressDiscovery) {
    id_opts.push_back(identify::DisableObservedAddrManager());
  }
  // A factory supplied by the caller is left alone, which lets the identify service be replaced;
  // the default adapts the result to the shared interface type.
  if (!opts.Services.NewIDService) {
    opts.Services.NewIDService =
        [](std::shared_ptr<host::Host> host,
           std::vector<identify::Option> o) -> base::Result<std::shared_ptr<identify::IDService>> {
      auto s = identify::NewIDService(std::move(host), std::move(o));
      if (!s) return std::unexpected(s.error());
      return std::shared_ptr<identify::IDService>(*s);
    };
  }
  auto ids = opts.Services.NewIDService(handle->host, std::move(id_opts));
  if (!ids) {
    // The cause's text only, as node construction reports it.
    return std::unexpected(
        base::Error(fmt::format("failed to create Identify service: {}", ids.error().Message())));
  }
  handle->ids = *ids;
  // The host's own reference is weak; handle->ids is what keeps the service alive.
  h.ids_ = handle->ids;

  if (opts.AddrsFactory) {
    h.addrsFactory_ = std::move(opts.AddrsFactory);
    h.hasAddrsFactory_ = true;
  }
  if (opts.EnableHolePunching) {
    if (!opts.Services.NewHolePunchService) {
      return std::unexpected(base::Error("failed to create hole punch service: not available"));
    }
    // The callback is stored by the service, so it holds the host weakly and gives no addresses
    // once the host is gone.
    std::weak_ptr<BasicHost> weak = handle->host;
    auto hps = opts.Services.NewHolePunchService(handle->host, handle->ids, [weak] {
      auto self = weak.lock();
      return self ? self->holePunchAddrs() : std::vector<multiaddr::Multiaddr>{};
    });
    if (!hps) {
      return std::unexpected(base::Errorf("failed to create hole punch service: {}", hps.error()));
    }
    handle->hps = *hps;
    h.hps_ = handle->hps;
  }

  // Zero keeps the host's default. A negative value is stored and turns the timeouts off, as the
  // places that use it test for more than zero.
  if (opts.NegotiationTimeout != base::Duration::zero()) h.negtimeout_ = opts.NegotiationTimeout;
  if (opts.NATManager) h.natmgr_ = opts.NATManager(*h.network_);
  if (opts.ConnManager) {
    h.cmgr_ = std::move(opts.ConnManager);
    // Remembered so that closeBuilt can unregister the same object from the network.
    h.cmgrNotifiee_ = h.cmgr_->Notifee();
    h.network_->Notify(h.cmgrNotifiee_);
  } else {
    h.cmgr_ = std::make_shared<connmgr::NullConnMgr>();
  }

  if (opts.EnableRelayService) {
    if (!opts.Services.NewRelayManager) {
      return std::unexpected(base::Error("failed to create relay service manager: not available"));
    }
    handle->relayManager = opts.Services.NewRelayManager(handle->host);
    h.relayManager_ = handle->relayManager;
  }
  // The host keeps no reference to the ping service; the handle alone holds it here.
  if (opts.EnablePing) handle->pings = ping::NewPingService(handle->host, h.clock_);
  if (opts.EnableAutoNATv2) {
    if (!opts.Services.NewAutoNATv2) {
      return std::unexpected(base::Error("failed to create autonatv2: not available"));
    }
    auto a = opts.Services.NewAutoNATv2(handle->host, opts.AutoNATv2Dialer);
    if (!a) return std::unexpected(base::Errorf("failed to create autonatv2: {}", a.error()));
    handle->autonatv2 = *a;
    h.autonatv2_ = handle->autonatv2;
  }

  // Captures the muxer and the timeout instead of the host, so the network's handler does not keep
  // the host alive. Both values are copied now, which is why they must be final by this point.
  h.network_->SetStreamHandler(
      [mux = h.mux_, negtimeout = h.negtimeout_](std::shared_ptr<network::Stream> s) {
        newStreamHandler(*mux, negtimeout, s);
      });
  auto notifiee = std::make_shared<network::NotifyBundle>();
  // Captures only the wake-up signal, for the same reason. Listening and ceasing to listen both
  // raise it, since either changes the addresses.
  notifiee->ListenF = [wake = h.addrChangeChan_](network::Network&, const multiaddr::Multiaddr&) {
    wake->Raise();
  };
  notifiee->ListenCloseF = notifiee->ListenF;
  h.addrNotifiee_ = notifiee;
  h.network_->Notify(notifiee);

  // Set once nothing can fail any more: from here on the handle's destructor closes the host and
  // the undo step does nothing.
  handle->built = true;
  // Points to the host but shares ownership of the handle, so the last copy to go destroys the
  // handle, which closes the host.
  return std::shared_ptr<BasicHost>(handle, handle->host.get());
}

// Cleans up after a failed NewHost. Unlike Close it allows for parts that were not made yet, and
// it leaves the network and peerstore open, as they belong to the caller until construction
// succeeds.
void BasicHost::closeBuilt() {
  ctx_.second();
  if (natmgr_) std::ignore = natmgr_->Close();
  if (cmgrNotifiee_) network_->StopNotify(cmgrNotifiee_);
  if (auto a = autonatv2_.lock()) a->Close();
  if (auto r = relayManager_.lock()) std::ignore = r->Close();
  if (auto p = hps_.lock()) std::ignore = p->Close();
  if (auto ids = ids_.lock()) std::ignore = ids->Close();
  for (auto* e : {&emitters_.evtLocalProtocolsUpdated, &emitters_.evtLocalAddrsUpdated}) {
    if (*e) std::ignore = (*e)->Close();
  }
  if (psManager_) psManager_->Close();
}

// Has an effect once at most; after Close it starts nothing.
void BasicHost::Start() {
  startSync_.Do([this] {
    if (ctx_.first.IsDone()) return;  // closed first: nothing may start that nobody would stop
    psManager_->Start();
    if (auto ids = ids_.lock()) ids->Start();
    if (auto a = autonatv2_.lock()) {
      // Only logged: the host goes on without it.
      if (auto r = a->Start(); !r) Log().Errorf("autonat v2 failed to start: {}", r.error());
    }
    std::lock_guard lock(loopMu_);
    // Close may have come meanwhile; it takes the loop under this lock.
    if (ctx_.first.IsDone()) return;
    // The task holds the host's own pointer, not the handle, so a running loop does not stop the
    // last user from closing the host. Its context derives from the host's, and cancelling that
    // ends it.
    loop_ = std::make_unique<base::Task>(
        [self = shared_from_this()](const base::Context& ctx) { self->background(ctx); },
        base::TaskOptions{.name = "basichost-addrs", .parent = ctx_.first});
  });
}

// Runs its steps once and reports success regardless; a failure to close the network is only
// logged.
base::Result<void> BasicHost::Close() {
  closeSync_.Do([this] {
    // First, so that a Start running at the same time sees it and does not launch the loop.
    ctx_.second();
    if (natmgr_) std::ignore = natmgr_->Close();
    std::ignore = cmgr_->Close();
    if (auto ids = ids_.lock()) std::ignore = ids->Close();
    if (auto a = GetAutoNat()) std::ignore = a->Close();
    if (auto r = relayManager_.lock()) std::ignore = r->Close();
    if (auto p = hps_.lock()) std::ignore = p->Close();
    if (auto a = autonatv2_.lock()) a->Close();
    // The services that might still emit are closed by now. No null check is needed, as only a
    // fully built host gets here.
    std::ignore = emitters_.evtLocalProtocolsUpdated->Close();
    std::ignore = emitters_.evtLocalAddrsUpdated->Close();
    if (auto r = network_->Close(); !r) Log().Errorf("swarm close failed: {}", r.error());
    // Before the peerstore, which the manager works on.
    psManager_->Close();
    if (auto ps = network_->Peerstore()) std::ignore = ps->Close();
    std::unique_ptr<base::Task> loop;
    {
      std::lock_guard lock(loopMu_);
      // Moved out under the lock and joined outside it, so that loopMu_ is not held while the loop
      // winds down.
      loop = std::move(loop_);
    }
    // Joining drops the loop's reference to the host.
    loop.reset();
    // Last, after the network and the loop that may still hold resources have stopped.
    if (auto rm = network_->ResourceManager()) std::ignore = rm->Close();
  });
  return {};
}

// The first service set stays; later calls are ignored.
void BasicHost::SetAutoNat(std::shared_ptr<AutoNAT> a) {
  std::unique_lock lock(addrMu_);
  if (!autoNat_) autoNat_ = std::move(a);
}

std::shared_ptr<AutoNAT> BasicHost::GetAutoNat() const {
  std::unique_lock lock(addrMu_);
  return autoNat_;
}

void BasicHost::emitProtocolsUpdated(event::EvtLocalProtocolsUpdated evt) {
  // Fails only once the host has closed the emitter.
  std::ignore = emitters_.evtLocalProtocolsUpdated->Emit(std::move(evt));
}

void BasicHost::SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) {
  // Registered before the event goes out, so that a subscriber reacting to it finds the protocol
  // already served.
  mux_->AddHandler(proto, WrapHandler(std::move(handler)));
  emitProtocolsUpdated({.Added = {proto}, .Removed = {}});
}

void BasicHost::SetStreamHandlerMatch(const protocol::ID& proto, host::MatchFunc match,
                                      network::StreamHandler handler) {
  // `match` decides which offered protocols are accepted, but the event names only `proto`.
  mux_->AddHandlerWithFunc(proto, std::move(match), WrapHandler(std::move(handler)));
  emitProtocolsUpdated({.Added = {proto}, .Removed = {}});
}

void BasicHost::RemoveStreamHandler(const protocol::ID& proto) {
  mux_->RemoveHandler(proto);
  emitProtocolsUpdated({.Added = {}, .Removed = {proto}});
}

// Blocks until identify has finished on this connection or the context ends.
base::Result<void> BasicHost::waitIdentify(const base::Context& ctx,
                                           const std::shared_ptr<network::Conn>& c) const {
  auto ids = ids_.lock();
  if (!ids) return {};  // the host is going away; nothing identifies any more
  return WaitFor(ctx, ids->IdentifyWait(c));
}

base::Result<void> BasicHost::Connect(const base::Context& ctx, const peer::AddrInfo& info) {
  // Stored before the connectedness check, so the addresses are kept for a while even if no dial
  // is needed.
  Peerstore()->AddAddrs(info.ID, info.Addrs, peerstore::kTempAddrTTL);
  // A forced direct dial skips the check, because an existing connection may be a relayed one.
  // Otherwise a full connection is enough, and a limited one only if the context allows it.
  if (!network::GetForceDirectDial(ctx).first) {
    const network::Connectedness c = network_->Connectedness(info.ID);
    if (c == network::Connectedness::Connected ||
        (c == network::Connectedness::Limited && network::GetAllowLimitedConn(ctx).first)) {
      return {};
    }
  }
  return dialPeer(ctx, info.ID);
}

base::Result<void> BasicHost::dialPeer(const base::Context& ctx, const peer::ID& p) {
  Log().Debugf("host {} dialing {}", ID(), p);
  auto c = network_->DialPeer(ctx, p);
  if (!c) return std::unexpected(base::Errorf("failed to dial: {}", c.error()));
  // Returning after identify means that the peer's protocols, if it sent them, are known to the
  // caller's next step.
  if (auto r = waitIdentify(ctx, *c); !r) return r;
  Log().Debugf("host {} finished dialing {}", ID(), p);
  return {};
}

// Connects if allowed, opens a stream and settles its protocol. On failure after opening, the
// stream is reset and not returned.
base::Result<std::shared_ptr<network::Stream>> BasicHost::NewStream(const base::Context& ctx,
                                                                    const peer::ID& p,
                                                                    const protocol::IDs& protos) {
  base::Context c = ctx;
  std::optional<base::CancelFunc> cancel;
  // Applies only when the caller set no deadline, and then covers dialing, identify and
  // negotiation together. A caller's own deadline stands, even if it is longer than negtimeout_.
  if (!ctx.Deadline() && negtimeout_ > base::Duration::zero()) {
    auto [timed, cancel_timed] = base::WithTimeout(ctx, negtimeout_);
    c = timed;
    cancel.emplace(std::move(cancel_timed));
  }
  base::ScopeExit release([&] {
    if (cancel) (*cancel)();
  });
  // Passes no addresses, so the dial depends on those the peerstore already has.
  if (!network::GetNoDial(c).first) {
    if (auto r = Connect(c, {p, {}}); !r) return std::unexpected(r.error());
  }
  // Connect has done any dialing. If the connection is lost in between, this fails with ErrNoConn
  // instead of dialing a second time.
  auto s = network_->NewStream(network::WithNoDial(c, "already dialed"), p);
  if (!s) {
    if (s.error().Is(network::ErrNoConn)) return std::unexpected(base::Error("connection failed"));
    return std::unexpected(base::Errorf("failed to open stream: {}", s.error()));
  }
  auto ready = negotiate(c, *s, p, protos);
  // Covers the paths on which negotiate returns without a reset, such as an identify timeout or a
  // peerstore error.
  if (!ready) std::ignore = (*s)->ResetWithError(kResetNegotiationFailed);
  return ready;
}

base::Result<std::shared_ptr<network::Stream>> BasicHost::negotiate(
    const base::Context& ctx, const std::shared_ptr<network::Stream>& s, const peer::ID& p,
    const protocol::IDs& protos) {
  // Must come before the lookup below, which would otherwise miss the protocols this connection's
  // identify is about to record.
  if (auto r = waitIdentify(ctx, s->Conn()); !r) return std::unexpected(r.error());
  auto supported = Peerstore()->SupportsProtocols(p, protos);
  if (!supported) return std::unexpected(supported.error());
  if (!supported->empty()) {
    const protocol::ID& preferred = supported->front();
    if (auto r = s->SetProtocol(preferred); !r) return std::unexpected(r.error());
    // The peer is known to support this protocol, so no selection round runs here; the wrapper
    // carries the choice along with the stream.
    return std::make_shared<streamWrapper>(s, preferred);
  }

  // Room for one result, so the task can deliver and finish even when the context ended and nobody
  // receives. Declared before the task, which refers to it.
  base::Chan<base::Result<protocol::ID>> report(1);
  // Selection blocks on the stream and takes no context, so it runs in a task while this call
  // waits for the result or the context.
  auto task = base::Task::Start(
      [&](const base::Context&) {
        std::ignore = report.TryPush(multistream::SelectOneOf(protos, *s));
      },
      {.name = "basichost-mss"});
  if (!task) return std::unexpected(task.error());
  std::optional<base::Result<protocol::ID>> chosen;
  base::Select(ctx)
      .OnReceive(report, [&](base::Result<protocol::ID> r) { chosen = std::move(r); })
      .Wait();
  // Empty means that the context ended first. The task uses locals of this call by reference, so
  // it must have finished before the return.
  if (!chosen) {
    // The reset ends the negotiation, and the task with it.
    std::ignore = s->ResetWithError(kResetNegotiationFailed);
    (*task)->Join();
    return std::unexpected(base::Errorf("failed to negotiate protocol: {}", ctx.Cause()));
  }
  if (!*chosen) {
    return std::unexpected(base::Errorf("failed to negotiate protocol: {}", chosen->error()));
  }
  if (auto r = s->SetProtocol(**chosen); !r) {
    std::ignore = s->ResetWithError(kResetProtocolNotSet);
    return std::unexpected(r.error());
  }
  // Remembered so that the next stream to this peer can take the shorter path above. A failure to
  // store it costs only another negotiation.
  std::ignore = Peerstore()->AddProtocols(p, std::span(&**chosen, 1));
  return s;
}

}  // namespace p2p::basic
