/*
 * Runs the initiator's side of a hole punch. An inbound relayed connection starts a task that
 * waits for identify and then calls DirectConnect, which admits one attempt per peer at a time.
 * The attempt ends early if a direct connection exists or a plain dial succeeds; otherwise it
 * exchanges CONNECT and SYNC over a stream, waits half the measured round trip and dials, in up to
 * kMaxRetries rounds. The lifetime context ctx_ is the parent of the tasks, dials and waits, so
 * cancelling it is what lets close() and the destructor join quickly.
 */
#include "p2p-stack/p2p/protocol/holepunch/hole_puncher.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "base/select.h"
#include "base/text.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/protocol/holepunch/log.h"
#include "p2p-stack/p2p/protocol/holepunch/pb/holepunch.pb.h"
#include "p2p-stack/p2p/protocol/holepunch/util.h"

namespace p2p::holepunch {

namespace pb = ::holepunch::pb;

// Registration needs a shared_ptr to the finished object, so it happens here and not in the
// constructor. The network is fetched first because `h` is moved away in the next statement.
std::shared_ptr<holePuncher> holePuncher::New(std::shared_ptr<host::Host> h,
                                              std::shared_ptr<identify::IDService> ids,
                                              basic::AddrSource listenAddrs,
                                              base::Duration directDialTimeout,
                                              std::shared_ptr<holepunch::tracer> tracer,
                                              base::Clock& clock) {
  std::shared_ptr<network::Network> net = h->Network();
  std::shared_ptr<holePuncher> hp(new holePuncher(std::move(h), std::move(ids),
                                                  std::move(listenAddrs), directDialTimeout,
                                                  std::move(tracer), clock));
  net->Notify(hp);
  return hp;
}

holePuncher::holePuncher(std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids,
                         basic::AddrSource listenAddrs, base::Duration directDialTimeout,
                         std::shared_ptr<holepunch::tracer> tracer, base::Clock& clock)
    : host_(h),
      ids_(ids),
      listenAddrs_(std::move(listenAddrs)),
      directDialTimeout_(directDialTimeout),
      tracer_(std::move(tracer)),
      clock_(clock) {}

// Cancels before joining, or a task could sit out its full wait. The local list is destroyed at
// the end of this body, outside tasksMx_ and while the members the tasks use still exist.
holePuncher::~holePuncher() {
  ctx_.second();
  std::list<std::unique_ptr<base::Task>> tasks;
  {
    std::lock_guard lock(tasksMx_);
    tasks.swap(tasks_);
  }
}

void holePuncher::close() {
  {
    // DirectConnect holds this lock shared only while it reads the flag, so attempts already past
    // that check are not waited for here; the cancel below ends them.
    std::unique_lock lock(closeMx_);
    closed_ = true;
  }
  ctx_.second();
  std::list<std::unique_ptr<base::Task>> tasks;
  {
    std::lock_guard lock(tasksMx_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void holePuncher::Connected(network::Network& /*net*/, const std::shared_ptr<network::Conn>& conn) {
  if (conn->Stat().Stats.Direction != network::Direction::DirInbound ||
      !isRelayAddress(conn->RemoteMultiaddr())) {
    return;
  }
  std::lock_guard lock(tasksMx_);
  // Drops finished tasks so the list does not grow with each relayed connection. The lock stays
  // held from here through the push, so close() cannot take the list between a task's start and
  // its insertion.
  tasks_.remove_if([](const std::unique_ptr<base::Task>& t) { return t->IsFinished(); });
  // The task borrows `this`: close() or the destructor joins it before this object goes.
  auto task =
      base::Task::Start([this, conn](const base::Context& ctx) { waitThenConnect(ctx, conn); },
                        base::TaskOptions{.name = "holepunch", .parent = ctx_.first});
  if (!task) {
    kLog.Debugf("attempt to perform DirectConnect to {} failed: {}", conn->RemotePeer().String(),
                task.error().Message());
    return;
  }
  tasks_.push_back(std::move(*task));
}

void holePuncher::waitThenConnect(const base::Context& ctx,
                                  const std::shared_ptr<network::Conn>& conn) {
  std::shared_ptr<identify::IDService> ids = ids_.lock();
  if (!ids) return;
  std::shared_ptr<const base::Event> identified = ids->IdentifyWait(conn);
  // Gives up the strong reference before a wait of unknown length, so that a pending task does not
  // keep the service, and through it the host, alive.
  ids.reset();
  bool done = false;
  // Cancellation also ends this wait; `done` then stays false and no attempt is made.
  base::Select(ctx).OnEvent(*identified, [&] { done = true; }).Wait();
  if (!done) return;
  const peer::ID p = conn->RemotePeer();
  if (auto r = DirectConnect(p); !r) {
    kLog.Debugf("attempt to perform DirectConnect to {} failed: {}", p.String(),
                r.error().Message());
  }
}

base::Result<void> holePuncher::DirectConnect(const peer::ID& p) {
  std::shared_ptr<host::Host> h = host_.lock();
  kLog.Debug("beginDirectConnect",
             {{"host", h ? h->ID().String() : std::string()}, {"peer", p.String()}});
  {
    std::shared_lock lock(closeMx_);
    if (closed_ || !h) return std::unexpected(base::Error("hole punching service closing"));
  }
  {
    std::lock_guard lock(activeMx_);
    // insert() reports false if `p` is already present, so a second concurrent call for that peer
    // fails at once. The lock is not held during the attempt, so different peers can be tried in
    // parallel.
    if (!active_.insert(p).second) {
      return std::unexpected(base::Error("another hole punching attempt to this peer is active"));
    }
  }
  // Set up only after our own insert succeeded: a refused duplicate returns earlier and so cannot
  // erase the entry of the attempt that is still running.
  base::ScopeExit leave([&] {
    std::lock_guard lock(activeMx_);
    active_.erase(p);
  });
  return directConnect(p);
}

base::Result<void> holePuncher::directConnect(const peer::ID& p) {
  std::shared_ptr<host::Host> h = host_.lock();
  if (!h) return std::unexpected(base::Error("hole punching service closing"));
  if (getDirectConnection(*h, p)) {
    kLog.Debug("already connected", {{"host", h->ID().String()}, {"peer", p.String()}});
    return {};
  }

  // The addresses only decide whether a direct dial is worth trying. The first public, non-relay
  // one triggers a single Connect by peer ID, and the loop ends whatever the outcome: three such
  // addresses still mean one dial.
  for (const multiaddr::Multiaddr& a : h->Peerstore()->Addrs(p)) {
    if (isRelayAddress(a) || !multiaddr::IsPublicAddr(a)) continue;
    const base::Time start = clock_.Now();
    // Forcing a direct dial matters because the peer is normally already connected through the
    // relay, and that connection could otherwise satisfy Connect.
    auto [dial_ctx, cancel] = base::WithTimeout(
        network::WithForceDirectDial(ctx_.first, "hole-punching"), directDialTimeout_, clock_);
    auto r = h->Connect(dial_ctx, peer::AddrInfo{.ID = p, .Addrs = {}});
    cancel();
    const base::Duration elapsed = clock_.Now() - start;
    if (r) {
      tracer_->DirectDialSuccessful(p, elapsed);
      kLog.Debug("direct connection to peer successful, no need for a hole punch",
                 {{"peer", p.String()}});
      return {};
    }
    tracer_->DirectDialFailed(p, elapsed, r.error());
    break;
  }

  kLog.Debug("got inbound proxy conn", {{"peer", p.String()}});
  // Only a failed punch leads to another round, and each round repeats the exchange to get fresh
  // addresses and a fresh round trip. A failed exchange returns at once, reported as a protocol
  // error.
  for (int i = 1; i <= kMaxRetries; ++i) {
    auto ex = initiateHolePunch(p);
    if (!ex) {
      tracer_->ProtocolError(p, ex.error());
      return std::unexpected(std::move(ex).error());
    }
    // Half the round trip, so that our connect starts when the peer's does: it connects as
    // soon as our SYNC reaches it.
    const base::Duration half = ex->rtt / 2;
    kLog.Debugf("peer RTT is {}; starting hole punch in {}", base::DurationString(ex->rtt),
                base::DurationString(half));
    bool waited = false;
    base::Select(ctx_.first).OnDeadline(clock_, clock_.Now() + half, [&] { waited = true; }).Wait();
    // The flag is still false only when the lifetime was cancelled during the wait, so the cause
    // of that is returned.
    if (!waited) return std::unexpected(ctx_.first.Cause());

    const base::Time start = clock_.Now();
    tracer_->StartHolePunch(p, ex->remoteAddrs, ex->rtt);
    tracer_->HolePunchAttempt(p);
    auto [punch_ctx, cancel] = base::WithTimeout(ctx_.first, kDialTimeout, clock_);
    auto r = holePunchConnect(punch_ctx, *h, p, ex->remoteAddrs, /*is_client=*/false);
    cancel();
    const base::Duration elapsed = clock_.Now() - start;
    // The error pointer refers into `r` and is valid only for this round; null means success.
    tracer_->EndHolePunch(p, elapsed, r ? nullptr : &r.error());
    if (r) {
      kLog.Debug("hole punching with successful",
                 {{"peer", p.String()}, {"time", base::DurationString(elapsed)}});
      tracer_->HolePunchFinished("initiator", i, ex->remoteAddrs, ex->ownAddrs,
                                 getDirectConnection(*h, p));
      return {};
    }
    // The final outcome is traced once: above with the round that succeeded, or here, after the
    // last failure, with no connection.
    if (i == kMaxRetries) {
      tracer_->HolePunchFinished("initiator", kMaxRetries, ex->remoteAddrs, ex->ownAddrs, nullptr);
    }
  }
  return std::unexpected(
      base::Error(fmt::format("all retries for hole punch with peer {} failed", p.String())));
}

base::Result<holePuncher::exchangeResult> holePuncher::initiateHolePunch(const peer::ID& p) {
  std::shared_ptr<host::Host> h = host_.lock();
  if (!h) return std::unexpected(base::Error("hole punching service closing"));
  // The stream has to use the existing relayed connection: limited connections are allowed, and no
  // new dial may be made for it.
  const base::Context sctx =
      network::WithNoDial(network::WithAllowLimitedConn(ctx_.first, "hole-punch"), "hole-punch");
  auto s = h->NewStream(sctx, p, {kProtocol});
  if (!s)
    return std::unexpected(base::Wrap(std::move(s).error(), "failed to open hole-punching stream"));
  kLog.Debugf("initiateHolePunch: {}, {}", p.String(), (*s)->Conn()->RemoteMultiaddr().String());
  base::ScopeExit close_stream([&] { std::ignore = (*s)->Close(); });
  auto r = initiateHolePunchImpl(**s);
  if (!r) {
    // Reset comes before the Close that runs on scope exit, so the peer sees an aborted stream and
    // not an orderly end.
    std::ignore = (*s)->Reset();
    return std::unexpected(base::Wrap(std::move(r).error(), "failed to initiateHolePunch"));
  }
  return r;
}

base::Result<holePuncher::exchangeResult> holePuncher::initiateHolePunchImpl(network::Stream& s) {
  if (auto r = s.Scope()->SetService(kServiceName); !r) {
    return std::unexpected(base::Error(
        fmt::format("error attaching stream to holepunch service: {}", r.error().Message())));
  }
  if (auto r = s.Scope()->ReserveMemory(kMaxMsgSize, kReservationPriority); !r) {
    return std::unexpected(
        base::Error(fmt::format("error reserving memory for stream: {}", r.error().Message())));
  }
  // Registered only once the reservation succeeded, so that exactly what was reserved is released
  // on the later returns.
  base::ScopeExit release([&] { s.Scope()->ReleaseMemory(kMaxMsgSize); });
  std::ignore = s.SetDeadline(base::RealClock().Now() + kStreamTimeout);

  exchangeResult out;
  out.ownAddrs = removeRelayAddrs(listenAddrs_());
  // Checked before anything is written: without an address to offer, the peer is never asked to
  // take part.
  if (out.ownAddrs.empty()) {
    return std::unexpected(
        base::Error("aborting hole punch initiation as we have no public address"));
  }
  kLog.Debugf("initiating hole punch with {}", fmt::join(addrStrings(out.ownAddrs), " "));

  pb::HolePunch connect;
  connect.set_type(pb::HolePunch::CONNECT);
  addrsToBytes(out.ownAddrs, connect);
  // The clock starts just before CONNECT is written and is read as soon as the reply is in, so the
  // round trip includes the peer's handling time.
  const base::Time start = clock_.Now();
  if (auto w = circuitv2::DelimitedWriter(s).WriteMsg(connect); !w)
    return std::unexpected(w.error());

  pb::HolePunch reply;
  {
    circuitv2::DelimitedReader reader(s, kMaxMsgSize);
    if (auto r = reader.ReadMsg(reply); !r) {
      return std::unexpected(
          base::Wrap(std::move(r).error(), "failed to read CONNECT message from remote peer"));
    }
  }
  out.rtt = clock_.Now() - start;
  if (reply.type() != pb::HolePunch::CONNECT) {
    return std::unexpected(base::Error(
        fmt::format("expect CONNECT message, got {}", pb::HolePunch::Type_Name(reply.type()))));
  }
  out.remoteAddrs = removeRelayAddrs(addrsFromBytes(reply.obsaddrs()));
  if (out.remoteAddrs.empty()) {
    return std::unexpected(base::Error("didn't receive any public addresses in CONNECT"));
  }

  // SYNC goes last, after the reply has been checked, because the peer starts connecting when it
  // arrives. The caller's half-round-trip wait begins once this returns, so slow work added after
  // the write would make our dial late.
  pb::HolePunch sync;
  sync.set_type(pb::HolePunch::SYNC);
  if (auto w = circuitv2::DelimitedWriter(s).WriteMsg(sync); !w) {
    return std::unexpected(
        base::Wrap(std::move(w).error(), "failed to send SYNC message for hole punching"));
  }
  return out;
}

}  // namespace p2p::holepunch
