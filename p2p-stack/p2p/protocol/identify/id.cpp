/*
 * Runs both directions of the identify exchange and keeps connected peers informed of changes on
 * this node. The parts share a numbered snapshot of what is announced and a connection table
 * holding, per connection, the identification event, push support and the last snapshot number
 * sent. Start registers the callbacks, builds the first snapshot and launches the change loop;
 * IdentifyWait holds callers back until that snapshot exists. A bus event then runs through
 * updateSnapshot to sendPushes, which compares numbers to pick its targets. Close ends the loop,
 * while identifications run on until they finish or the destructor cancels them.
 */
#include "p2p-stack/p2p/protocol/identify/id.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/chan.h"
#include "base/select.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/multistream/multistream.h"
#include "p2p-stack/p2p/protocol/identify/addrs.h"
#include "p2p-stack/p2p/protocol/identify/internal/user-agent/user_agent.h"
#include "p2p-stack/p2p/protocol/identify/log.h"
#include "p2p-stack/p2p/protocol/identify/wire.h"

namespace p2p::identify {
namespace {

constexpr uint8_t kPriority = 255;

// Returned where nothing is left to wait for, so that IdentifyWait never yields null and
// IdentifyConn can wait on the result unchecked.
std::shared_ptr<const base::Event> FiredEvent() {
  auto e = std::make_shared<base::Event>();
  e->Fire();
  return e;
}

// The network's notifications, for as long as the service exists.
class netNotifiee final : public network::Notifiee {
 public:
  explicit netNotifiee(std::weak_ptr<idService> ids) : ids_(std::move(ids)) {}
  void Connected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    if (auto ids = ids_.lock()) ids->Connected(c);
  }
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    if (auto ids = ids_.lock()) ids->Disconnected(c);
  }
  void Listen(network::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(network::Network&, const multiaddr::Multiaddr&) override {}

 private:
  // Weak because the service holds this notifiee in notifiee_: an owning pointer here would close
  // a cycle and keep the service from being destroyed.
  std::weak_ptr<idService> ids_;
};

}  // namespace

Option UserAgent(std::string ua) {
  return [ua = std::move(ua)](config& c) { c.userAgent = ua; };
}
Option ProtocolVersion(std::string s) {
  return [s = std::move(s)](config& c) { c.protocolVersion = s; };
}
// Acts in two places: updateSnapshot leaves the record null, so a changed record alone starts no
// push, and getSignedRecord returns nothing to send.
Option DisableSignedPeerRecord() {
  return [](config& c) { c.disableSignedPeerRecord = true; };
}
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tr) {
  return [tr = std::move(tr)](config& c) { c.metricsTracer = tr; };
}
Option DisableObservedAddrManager() {
  return [](config& c) { c.disableObservedAddrManager = true; };
}

// A record on one side only counts as a difference; two missing records match. The lists are
// compared element by element, so order matters, which is why updateSnapshot sorts them first.
bool identifySnapshot::Equal(const identifySnapshot& other) const {
  const bool same_record =
      (!record && !other.record) || (record && other.record && record->Equal(other.record.get()));
  return same_record && protocols == other.protocols && addrs == other.addrs;
}

idService::idService(std::shared_ptr<host::Host> h, config cfg)
    : Host(std::move(h)),
      UserAgent(cfg.userAgent.empty() ? useragent::DefaultUserAgent() : cfg.userAgent),
      ProtocolVersion(cfg.protocolVersion),
      metricsTracer_(std::move(cfg.metricsTracer)),
      disableSignedPeerRecord_(cfg.disableSignedPeerRecord) {}

base::Result<std::shared_ptr<idService>> NewIDService(std::shared_ptr<host::Host> h,
                                                      std::vector<Option> opts) {
  config cfg;
  // Applied in order: of two options that set the same field, the later one wins.
  for (const Option& opt : opts) opt(cfg);
  // Read now, because cfg is moved into the constructor on the next line.
  const bool with_observed_addrs = !cfg.disableObservedAddrManager;
  // The constructor is private, so make_shared could not call it. Shared ownership is required,
  // since Start hands out weak_from_this.
  std::shared_ptr<idService> s(new idService(std::move(h), std::move(cfg)));
  if (with_observed_addrs) {
    // The host outlives the service, and so its manager.
    host::Host* host = s->Host.get();
    ObservedAddrManager::NormalizeFunc normalize;
    // A host that does not offer the interface leaves normalize empty.
    if (const auto* n = dynamic_cast<const MultiaddrNormalizer*>(host)) {
      normalize = [n](const multiaddr::Multiaddr& a) { return n->NormalizeMultiaddr(a); };
    }
    auto mgr = NewObservedAddrManager(
        [host] { return host->Network()->ListenAddresses(); }, [host] { return host->Addrs(); },
        [host] { return host->Network()->InterfaceListenAddresses(); }, std::move(normalize));
    if (!mgr) {
      return std::unexpected(
          base::Errorf("failed to create observed address manager: {}", mgr.error()));
    }
    s->observedAddrMgr_ = std::move(*mgr);
    auto emitter = newNATEmitter(*host, *s->observedAddrMgr_, kNATEventInterval);
    if (!emitter) {
      return std::unexpected(base::Errorf("failed to create nat emitter: {}", emitter.error()));
    }
    s->natEmitter_ = std::move(*emitter);
  }
  // An emitter that cannot be had costs only its events: emit skips a null one, so construction
  // carries on with a warning.
  auto bus = s->Host->EventBus();
  if (auto e = bus->Emitter(event::EventType::Of<event::EvtPeerProtocolsUpdated>())) {
    s->emitters_.evtPeerProtocolsUpdated = std::move(*e);
  } else {
    kLog.Warnf("identify service not emitting peer protocol updates; err: {}", e.error());
  }
  if (auto e = bus->Emitter(event::EventType::Of<event::EvtPeerIdentificationCompleted>())) {
    s->emitters_.evtPeerIdentificationCompleted = std::move(*e);
  } else {
    kLog.Warnf("identify service not emitting identification completed events; err: {}", e.error());
  }
  if (auto e = bus->Emitter(event::EventType::Of<event::EvtPeerIdentificationFailed>())) {
    s->emitters_.evtPeerIdentificationFailed = std::move(*e);
  } else {
    kLog.Warnf("identify service not emitting identification failed events; err: {}", e.error());
  }
  return s;
}

// Close stops the loop, then cancelling life_ cuts short the identifications' wait for a stream.
// Their tasks capture a bare this, so they have to be joined here, while the members they use
// still exist.
idService::~idService() {
  std::ignore = Close();
  life_.second();
  std::lock_guard lock(tasksMu_);
  identifications_.clear();  // joins them
}

// The service must already be owned by a shared_ptr. The notifiee is registered before the first
// snapshot exists, so a Connected that arrives in between blocks in IdentifyWait until
// setupCompleted_ fires.
void idService::Start() {
  notifiee_ = std::make_shared<netNotifiee>(weak_from_this());
  Host->Network()->Notify(notifiee_);
  std::weak_ptr<idService> weak = weak_from_this();
  Host->SetStreamHandler(std::string(kID), [weak](std::shared_ptr<network::Stream> s) {
    // An answer that fails only ends that stream.
    if (auto ids = weak.lock()) std::ignore = ids->sendIdentifyResp(s, false);
  });
  Host->SetStreamHandler(std::string(kIDPush), [weak](std::shared_ptr<network::Stream> s) {
    if (auto ids = weak.lock()) ids->handlePush(s);
  });
  // Subscribed before the first snapshot: a change made as soon as Start returns is announced.
  auto sub = Host->EventBus()->Subscribe(
      std::vector{event::EventType::Of<event::EvtLocalProtocolsUpdated>(),
                  event::EventType::Of<event::EvtLocalAddressesUpdated>()},
      {eventbus::BufSize(256), eventbus::Name("identify (loop)")});
  std::ignore = updateSnapshot();
  // Fired before the subscription is checked: without change events identification still works,
  // and only the pushes are missing.
  setupCompleted_.Fire();
  if (!sub) {
    kLog.Errorf("failed to subscribe to events on the bus, err={}", sub.error());
    return;
  }
  std::shared_ptr<event::Subscription> events = std::move(*sub);
  // A bare this is enough because Close, which the destructor calls too, cancels ctx_ and joins
  // this task.
  auto task = base::Task::Start([this, events](const base::Context& ctx) { loop(ctx, *events); },
                                {.name = "identify-loop", .parent = ctx_.first});
  if (!task) {
    kLog.Errorf("identify change loop did not start: {}", task.error());
    return;
  }
  loopTask_ = std::move(*task);
}

// The cancel comes first, as Join would otherwise wait for a loop that has no reason to end. It
// also releases callers held in waitSetup. Identifications depend on life_ instead and are not
// interrupted here.
base::Result<void> idService::Close() {
  ctx_.second();
  if (observedAddrMgr_) {
    std::ignore = observedAddrMgr_->Close();
    std::ignore = natEmitter_->Close();
  }
  if (loopTask_) loopTask_->Join();
  return {};
}

bool idService::waitSetup() const {
  return base::Select(ctx_.first).OnEvent(setupCompleted_, [] {}).Wait();
}

// The first caller for a connection stores a new event in its table entry and starts the task.
// Later callers get that same event, even long after it fired, so a failed attempt is not repeated
// while the connection stays in the table.
std::shared_ptr<const base::Event> idService::IdentifyWait(
    const std::shared_ptr<network::Conn>& c) {
  {
    std::shared_lock lock(connsMu_);
    auto it = conns_.find(c);
    if (it == conns_.end() && c->IsClosed()) {
      kLog.Debug("connection not found in identify service", {{"peer", c->RemotePeer().String()}});
      return FiredEvent();
    }
  }
  // Waited for without the table's lock: a disconnect or Close must not hang behind it.
  if (!setupCompleted_.IsFired() && !waitSetup()) return FiredEvent();

  std::shared_ptr<base::Event> wait;
  {
    // Looked up again, because the table may have changed while no lock was held. Without the
    // second IsClosed check an entry could be added after Disconnected had already run for this
    // connection, and nothing would remove it.
    std::unique_lock lock(connsMu_);
    auto it = conns_.find(c);
    if (it == conns_.end()) {
      if (c->IsClosed()) return FiredEvent();  // closed while we waited for the setup
      it = conns_.emplace(c, entry{}).first;
    }
    if (it->second.IdentifyWaitChan) return it->second.IdentifyWaitChan;
    // Stored under the lock before the task exists, so a concurrent caller finds it and does not
    // start a second identification.
    wait = std::make_shared<base::Event>();
    it->second.IdentifyWaitChan = wait;
  }
  auto run = [this, c, wait](const base::Context&) {
    // The failure event is emitted before wait fires, so whoever wakes up on wait comes after that
    // attempt to announce it.
    if (auto r = identifyConn(c); !r) {
      kLog.Warnf("failed to identify {}: {}", c->RemotePeer(), r.error());
      emit(emitters_.evtPeerIdentificationFailed,
           event::EvtPeerIdentificationFailed{.Peer = c->RemotePeer(), .Reason = r.error()});
    }
    wait->Fire();
  };
  std::lock_guard lock(tasksMu_);
  // Finished tasks are cleared out only here, when the next identification begins, so the list can
  // hold some until then.
  identifications_.remove_if([](const auto& t) { return t->IsFinished(); });
  auto task = base::Task::Start(run, {.name = "identify", .parent = life_.first});
  if (!task) {
    kLog.Warnf("failed to identify {}: {}", c->RemotePeer(), task.error());
    // No task will run to fire the event, so it is fired here; waiters would otherwise hang.
    wait->Fire();
    return wait;
  }
  identifications_.push_back(std::move(*task));
  return wait;
}

// Sets no time limit of its own. For an open connection on a service that is not yet started, it
// blocks until Start or Close.
void idService::IdentifyConn(const std::shared_ptr<network::Conn>& c) {
  std::ignore = IdentifyWait(c)->Wait(base::Background());
}

std::vector<multiaddr::Multiaddr> idService::ObservedAddrsFor(const multiaddr::Multiaddr& local) {
  if (!observedAddrMgr_) return {};
  return observedAddrMgr_->AddrsFor(local);
}

std::vector<multiaddr::Multiaddr> idService::OwnObservedAddrs() {
  if (!observedAddrMgr_) return {};
  return observedAddrMgr_->Addrs();
}

void idService::Connected(const std::shared_ptr<network::Conn>& c) {
  // Every connection, inbound or outbound, is identified from this side.
  std::ignore = IdentifyWait(c);
}

// The entry goes first, so an exchange still running on this connection finds nothing to update:
// those paths look the entry up but do not insert one. The lock is released before the calls
// below, so neither runs under connsMu_.
void idService::Disconnected(const std::shared_ptr<network::Conn>& c) {
  {
    std::unique_lock lock(connsMu_);
    conns_.erase(c);
  }
  if (observedAddrMgr_) observedAddrMgr_->removeConn(c);
  ageAddrs(c);
}

// Hands out a copy, so a caller can build a whole message from one consistent state while
// updateSnapshot replaces the stored one.
identifySnapshot idService::CurrentSnapshot() const {
  std::lock_guard lock(snapshotMu_);
  return currentSnapshot_;
}

// Writing to peers is left to the pusher task, so a slow peer does not stop this one from draining
// the subscription. The pusher uses triggerPush by reference, so the channel is declared first and
// outlives it.
void idService::loop(const base::Context& ctx, event::Subscription& sub) {
  base::ScopeExit close_sub([&] { std::ignore = sub.Close(); });
  // One pending batch at most: changes that come while one is due join it.
  base::Chan<std::monostate> triggerPush(1);
  auto pusher = base::Task::Start(
      [&](const base::Context& pctx) {
        while (base::Select(pctx)
                   .OnReceive(triggerPush, [&](std::monostate) { sendPushes(pctx); })
                   .Wait()) {
        }
      },
      {.name = "identify-push", .parent = ctx});
  if (!pusher) {
    kLog.Errorf("identify pusher did not start: {}", pusher.error());
    return;
  }
  bool closed = false;
  while (!closed && base::Select(ctx)
                        .OnReceive(sub.Out(),
                                   [&](std::optional<event::Event> e) {
                                     if (!e) {
                                       closed = true;
                                       return;
                                     }
                                     // An event that leaves the announced content unchanged
                                     // triggers nothing.
                                     if (!updateSnapshot()) return;
                                     if (metricsTracer_) metricsTracer_->TriggeredPushes(*e);
                                     // A failed TryPush loses nothing, because the waiting batch
                                     // reads the snapshot only when it runs. If snapshots 5, 6 and
                                     // 7 appear during a batch, 5 fills the slot, 6 and 7 find it
                                     // full, and the next batch sends 7.
                                     std::ignore = triggerPush.TryPush({});
                                   })
                        .Wait()) {
  }
}

void idService::sendPushes(const base::Context& ctx) {
  std::vector<std::shared_ptr<network::Conn>> conns;
  {
    std::shared_lock lock(connsMu_);
    for (const auto& [c, e] : conns_) {
      // Unknown passes as well: until the peer's own message has been handled, a push is simply
      // tried.
      if (e.PushSupport != identifyPushSupport::Unsupported) conns.push_back(c);
    }
  }
  // A counting semaphore: each push holds a slot while it runs.
  base::Chan<std::monostate> slots(kMaxPushConcurrency);
  std::vector<std::unique_ptr<base::Task>> pushes;  // joined on leaving
  for (const auto& c : conns) {
    uint64_t sent = 0;
    {
      // Read afresh for each connection, since waiting for a slot can take a while. By now the
      // connection may be gone, or an ordinary answer may have delivered a newer snapshot.
      std::shared_lock lock(connsMu_);
      auto it = conns_.find(c);
      if (it == conns_.end()) continue;
      sent = it->second.Sequence;
    }
    const uint64_t seq = CurrentSnapshot().seq;
    // With snapshot 4 current, a connection last sent 3 gets a push and one last sent 4 is
    // skipped. A connection that was sent nothing yet stands at 0.
    if (sent >= seq) {
      kLog.Debug("already sent this snapshot to peer",
                 {{"peer", c->RemotePeer().String()}, {"seq", std::to_string(seq)}});
      continue;
    }
    // Blocks while all 32 slots are taken. If ctx ends first, no further push starts, and those
    // already running are joined below.
    if (!slots.Push(ctx, {})) break;
    auto task = base::Task::Start(
        [this, &slots, c](const base::Context& tctx) {
          pushTo(tctx, c);
          // The tokens are alike, so taking out any one of them frees a slot.
          std::ignore = slots.TryPop();
        },
        {.name = "identify-push", .parent = ctx});
    if (!task) {
      // This token was put in for a task that never ran; left there, it would lower the limit for
      // the rest of the batch.
      std::ignore = slots.TryPop();
      continue;
    }
    pushes.push_back(std::move(*task));
  }
  // The tasks refer to the local slots, so they must have ended before it goes out of scope.
  for (auto& p : pushes) p->Join();
}

// The 5 seconds bound only the opening of the stream; negotiation and writing fall under the
// 30-second deadline that newStreamAndNegotiate sets. A failed push leaves the entry's Sequence as
// it was, so the next batch considers the connection again.
void idService::pushTo(const base::Context& ctx, const std::shared_ptr<network::Conn>& c) {
  auto [pctx, cancel] = base::WithTimeout(ctx, kPushStreamTimeout);
  base::ScopeExit done([&] { cancel(); });
  auto s = newStreamAndNegotiate(pctx, c, kIDPush);
  if (!s) return;
  if (auto r = sendIdentifyResp(*s, true); !r) {
    kLog.Debug("failed to send identify push",
               {{"peer", c->RemotePeer().String()}, {"error", r.error().Message()}});
  }
}

// Opening may take 30 seconds, and the stream's own deadline then allows another 30 for the
// exchange, so an attempt can last about a minute. Hanging the timeout on life_ lets the
// destructor cut the opening short.
base::Result<void> idService::identifyConn(const std::shared_ptr<network::Conn>& c) {
  auto [ctx, cancel] = base::WithTimeout(life_.first, kTimeout);
  base::ScopeExit done([&] { cancel(); });
  auto s = newStreamAndNegotiate(network::WithAllowLimitedConn(ctx, "identify"), c, kID);
  if (!s) return std::unexpected(s.error());
  return handleIdentifyResponse(*s, false);
}

// On success the stream is negotiated and becomes the caller's to close. When a step after opening
// fails, it has already been reset here.
base::Result<std::shared_ptr<network::Stream>> idService::newStreamAndNegotiate(
    const base::Context& ctx, const std::shared_ptr<network::Conn>& c, std::string_view proto) {
  auto s = c->NewStream(network::WithAllowLimitedConn(ctx, "identify"));
  if (!s) {
    kLog.Debug("error opening identify stream",
               {{"peer", c->RemotePeer().String()}, {"error", s.error().Message()}});
    return std::unexpected(s.error());
  }
  // The exchange's bound; a stream that takes none is bounded by its peer's patience.
  std::ignore = (*s)->SetDeadline(base::RealClock().Now() + kTimeout);
  const protocol::ID id(proto);
  if (auto r = (*s)->SetProtocol(id); !r) {
    kLog.Warnf("error setting identify protocol for stream: {}", r.error());
    std::ignore = (*s)->Reset();  // the negotiation below then fails and says so
  }
  // A single protocol is offered, so a peer that does not speak it is a failure without any
  // fallback.
  if (auto r = multistream::SelectOneOf(std::span(&id, 1), **s); !r) {
    kLog.Info("failed negotiate identify protocol with peer",
              {{"peer", c->RemotePeer().String()}, {"error", r.error().Message()}});
    std::ignore = (*s)->Reset();
    return std::unexpected(r.error());
  }
  return std::move(*s);
}

// Serves both answers and pushes; is_push affects only the metrics.
base::Result<void> idService::sendIdentifyResp(const std::shared_ptr<network::Stream>& s,
                                               bool is_push) {
  if (auto r = s->Scope()->SetService(std::string(kServiceName)); !r) {
    std::ignore = s->Reset();
    return std::unexpected(
        base::Errorf("failed to attaching stream to identify service: {}", r.error()));
  }
  // Placed after the scope check, so a stream that was reset there is not closed as well.
  base::ScopeExit close([&] { std::ignore = s->Close(); });
  // One copy supplies the message, the signed record and the number noted at the end, so the three
  // belong together.
  const identifySnapshot snapshot = CurrentSnapshot();
  kLog.Debug("sending snapshot", {{"seq", std::to_string(snapshot.seq)},
                                  {"protocols", fmt::format("{}", snapshot.protocols)},
                                  {"addrs", fmt::format("[{}]", fmt::join(snapshot.addrs, " "))}});
  ::identify::pb::Identify mes = createBaseIdentifyResponse(s->Conn(), snapshot);
  if (auto rec = getSignedRecord(snapshot)) mes.set_signedpeerrecord(std::move(*rec));
  if (auto r = writeChunkedIdentifyMsg(*s, mes); !r) return r;
  if (metricsTracer_) {
    metricsTracer_->IdentifySent(is_push, mes.protocols_size(), mes.listenaddrs_size());
  }
  std::unique_lock lock(connsMu_);
  // Noted only after a successful write, and with the number of the copy that was sent. If
  // snapshot 5 appears while 4 is being written, the entry says 4 and the next batch still pushes
  // 5.
  if (auto it = conns_.find(s->Conn()); it != conns_.end()) it->second.Sequence = snapshot.seq;
  return {};
}

base::Result<void> idService::handleIdentifyResponse(const std::shared_ptr<network::Stream>& s,
                                                     bool is_push) {
  const std::shared_ptr<network::StreamScope> scope = s->Scope();
  if (auto r = scope->SetService(std::string(kServiceName)); !r) {
    kLog.Warnf("error attaching stream to identify service: {}", r.error());
    std::ignore = s->Reset();
    return std::unexpected(r.error());
  }
  // The message's size is unknown until it is read, so the maximum is reserved up front. The guard
  // below returns the same amount on every later way out.
  if (auto r = scope->ReserveMemory(kMaxMessageSize, kPriority); !r) {
    kLog.Warnf("error reserving memory for identify stream: {}", r.error());
    std::ignore = s->Reset();
    return std::unexpected(r.error());
  }
  base::ScopeExit release([&] { scope->ReleaseMemory(kMaxMessageSize); });
  auto mes = ReadIdentifyMsg(*s);
  if (!mes) {
    kLog.Warn("error reading identify message: " + mes.error().Message());
    std::ignore = s->Reset();
    return std::unexpected(mes.error());
  }
  // Guards unwind in reverse order: the stream is closed first, then the memory is given back.
  base::ScopeExit close([&] { std::ignore = s->Close(); });
  const std::shared_ptr<network::Conn> c = s->Conn();
  kLog.Debugf("{} received message from {} {}", s->Protocol(), c->RemotePeer(),
              c->RemoteMultiaddr());
  // Has to come before the push-support lookup below, which reads the peerstore that this message
  // updates.
  consumeMessage(*mes, c, is_push);
  if (metricsTracer_) {
    metricsTracer_->IdentifyReceived(is_push, mes->protocols_size(), mes->listenaddrs_size());
  }
  std::unique_lock lock(connsMu_);
  if (auto it = conns_.find(c); it != conns_.end()) {
    const std::vector<std::string> push{std::string(kIDPush)};
    auto sup = Host->Peerstore()->SupportsProtocols(c->RemotePeer(), push);
    // A peerstore error counts as Unsupported, just like an empty answer, and sendPushes then
    // passes the connection over. The value is worked out again after each message, so a later
    // push from the peer can change it.
    it->second.PushSupport =
        sup && !sup->empty() ? identifyPushSupport::Supported : identifyPushSupport::Unsupported;
    if (metricsTracer_) metricsTracer_->ConnPushSupport(it->second.PushSupport);
  }
  return {};
}

void idService::handlePush(const std::shared_ptr<network::Stream>& s) {
  // Inbound streams do not pass through newStreamAndNegotiate, so the deadline is set here.
  std::ignore = s->SetDeadline(base::RealClock().Now() + kTimeout);
  // A push that fails ends only its stream.
  std::ignore = handleIdentifyResponse(s, true);
}

::identify::pb::Identify idService::createBaseIdentifyResponse(
    const std::shared_ptr<network::Conn>& c, const identifySnapshot& snapshot) const {
  ::identify::pb::Identify mes;
  for (const auto& p : snapshot.protocols) mes.add_protocols(p);
  const multiaddr::Multiaddr remote = c->RemoteMultiaddr();
  const base::Bytes observed = remote.Bytes();
  // The peer's address as seen from this end, which tells the peer how it appears from outside.
  mes.set_observedaddr(base::AsString(observed));
  for (const auto& a : listenAddrsFor(snapshot.addrs, c->LocalMultiaddr(), remote)) {
    mes.add_listenaddrs(base::AsString(a.Bytes()));
  }
  const peer::ID self = Host->ID();
  // With no key, or one that cannot be encoded, the message still goes out, just without the
  // field. A missing public key is logged only when the private key is present, since that
  // combination is the unexpected one.
  if (crypto::PubKeyPtr key = Host->Peerstore()->PubKey(self)) {
    if (auto kb = crypto::MarshalPublicKey(*key)) {
      mes.set_publickey(base::AsString(*kb));
    } else {
      kLog.Error("failed to convert key to bytes");
    }
  } else if (Host->Peerstore()->PrivKey(self)) {
    kLog.Error("did not have own public key in Peerstore");
  }
  mes.set_protocolversion(ProtocolVersion);
  mes.set_agentversion(UserAgent);
  return mes;
}

// No value means the message is sent without a signed record; even a failed Marshal does not stop
// the exchange.
std::optional<std::string> idService::getSignedRecord(const identifySnapshot& snapshot) const {
  if (disableSignedPeerRecord_ || !snapshot.record) return std::nullopt;
  auto bytes = snapshot.record->Marshal();
  if (!bytes) {
    kLog.Error("failed to marshal signed record", {{"err", bytes.error().Message()}});
    return std::nullopt;
  }
  return base::AsString(*bytes);
}

// Rebuilds the announced state from the host and stores it only if the content differs. The result
// tells the loop whether a push is due.
bool idService::updateSnapshot() {
  identifySnapshot snap;
  snap.protocols = Host->Mux()->Protocols();
  // Sorted so that the same protocols listed in another order do not look like a change and cause
  // a needless push. The addresses are sorted below for the same reason.
  std::ranges::sort(snap.protocols);
  snap.addrs = Host->Addrs();
  std::ranges::sort(snap.addrs, {}, [](const multiaddr::Multiaddr& a) { return a.Bytes(); });
  // What the version texts and protocol IDs leave of 3840 bytes goes to the addresses: 40 bytes of
  // texts and 500 of IDs leave 3300. The sum is signed because long lists can push it below zero,
  // which as a size_t would wrap to a huge limit; it is clamped to 0 instead. The public key and
  // signed record are not counted.
  int64_t budget = static_cast<int64_t>(kMaxOwnIdentifyMsgSize) -
                   static_cast<int64_t>(ProtocolVersion.size() + UserAgent.size());
  for (const auto& p : snap.protocols) budget -= static_cast<int64_t>(p.size());
  snap.addrs =
      trimHostAddrList(std::move(snap.addrs), static_cast<size_t>(std::max<int64_t>(budget, 0)));
  if (!disableSignedPeerRecord_) {
    if (auto* cab = peerstore::GetCertifiedAddrBook(*Host->Peerstore())) {
      snap.record = cab->GetPeerRecord(Host->ID());
    }
  }
  // Held only to compare and replace, so readers are not kept waiting while the host is queried.
  std::lock_guard lock(snapshotMu_);
  if (snap.Equal(currentSnapshot_)) return false;
  // Numbers rise by one per change in content. The initial empty snapshot is 0, so the first one
  // with content is 1, above the 0 of a connection that was sent nothing.
  snap.seq = currentSnapshot_.seq + 1;
  currentSnapshot_ = std::move(snap);
  kLog.Debug("updating snapshot",
             {{"seq", std::to_string(currentSnapshot_.seq)},
              {"addrs", fmt::format("[{}]", fmt::join(currentSnapshot_.addrs, " "))}});
  return true;
}

void idService::emit(const std::unique_ptr<event::Emitter>& emitter, event::Event evt) {
  // Without its emitter (construction warned) the event is dropped; a closed one fails alike.
  if (emitter) std::ignore = emitter->Emit(std::move(evt));
}

}  // namespace p2p::identify
