/*
 * Answers requests to test whether a peer can be reached at one of its addresses. A stream from
 * the host passes the resource scope and the rate limiter, its request is read, and the first
 * address the server is willing to dial is chosen. If the policy asks for it, the requester must
 * first send dial data, and a random pause follows. The dialer host then connects under that
 * peer's turn and delivers the nonce on a stream of its own, and the result goes back on the
 * request stream. Scope guards undo each step on every way out.
 */
#include "p2p-stack/p2p/protocol/autonatv2/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/select.h"
#include "base/sync.h"
#include "p2p-stack/core/crypto/handle_panic.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/protocol/autonatv2/dial_data.h"
#include "p2p-stack/p2p/protocol/autonatv2/log.h"
#include "p2p-stack/p2p/protocol/autonatv2/proto.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonatv2 {

// Put into the Error of the completion event, which goes to the log and the metrics; the requester
// never sees them.
const base::Error& errBadRequest = *new base::Error("bad request");
const base::Error& errDialDataRefused = *new base::Error("dial data refused");
const base::Error& errResourceLimitExceeded = *new base::Error("resource limit exceeded");

namespace {

using multiaddr::Multiaddr;
using Status = pb::DialResponse::ResponseStatus;

constexpr std::string_view kServiceName = "libp2p.autonatv2";
// The whole scope limit may be used: a request needs its message buffer to be served at all.
constexpr uint8_t kReservationPriority = 255;
// One deadline for the whole request: reading it, dial data, the pause, waiting for a turn,
// dialling and writing the answer all draw on these 15 s.
constexpr base::Duration kStreamTimeout = base::seconds(15);
// Requesters list their addresses by preference; looking further only costs the server work.
constexpr int kMaxPeerAddresses = 50;
constexpr base::Duration kDialBackDialTimeout = base::seconds(10);
constexpr base::Duration kDialBackStreamTimeout = base::seconds(5);

// The kind of member a message holds, for the log of a request of the wrong kind.
std::string memberType(const pb::Message& msg) {
  // Null when no member of the message is set, hence the placeholder.
  const google::protobuf::MessageLite* member = GetMsg(&msg);
  return member != nullptr ? member->GetTypeName() : std::string("<nil>");
}

}  // namespace

// Decides whether the requester must pay with dial data before being dialled. The same IP with
// another port gives false; a different IP, or either side without an IP, such as a DNS name,
// gives true.
bool amplificationAttackPrevention(const Multiaddr& observed, const Multiaddr& dial) {
  const std::optional<base::Bytes> observed_ip = multiaddr::AddrIP(observed);
  if (!observed_ip) return true;
  const std::optional<base::Bytes> dial_ip = multiaddr::AddrIP(dial);
  return !dial_ip || *dial_ip != *observed_ip;
}

std::shared_ptr<server> server::New(std::shared_ptr<host::Host> host,
                                    std::shared_ptr<host::Host> dialerHost,
                                    std::unique_ptr<rateLimiter> limiter, base::Clock& now,
                                    Settings settings) {
  return std::shared_ptr<server>(new server(std::move(host), std::move(dialerHost),
                                            std::move(limiter), now, std::move(settings)));
}

// Settings left empty get defaults here. A negative wait is raised to zero, which keeps the bound
// of the random pause in serveDialRequest at 1 or more.
server::server(std::shared_ptr<host::Host> host, std::shared_ptr<host::Host> dialerHost,
               std::unique_ptr<rateLimiter> limiter, base::Clock& now, Settings settings)
    : host_(std::move(host)),
      dialerHost_(std::move(dialerHost)),
      limiter_(std::move(limiter)),
      dialDataRequestPolicy_(settings.dialDataRequestPolicy
                                 ? std::move(settings.dialDataRequestPolicy)
                                 : dataRequestPolicyFunc(amplificationAttackPrevention)),
      amplificatonAttackPreventionDialWait_(
          std::max(settings.amplificatonAttackPreventionDialWait, base::Duration::zero())),
      metricsTracer_(std::move(settings.metricsTracer)),
      now_(now),
      allowPrivateAddrs_(settings.allowPrivateAddrs),
      resolver_(settings.resolver ? std::move(settings.resolver)
                                  : std::make_shared<multiaddr::Resolver>()),
      random_(settings.random != nullptr ? *settings.random : base::PseudoRandomSource()) {}

// Separate from the constructor because weak_from_this only works once a shared_ptr owns the
// object, which New sees to. The handler holds a weak pointer, so the host does not keep the
// server alive; once locked, the server lives until the request is done.
void server::Start() {
  std::weak_ptr<server> weak = weak_from_this();
  host_->SetStreamHandler(std::string(kDialProtocol), [weak](std::shared_ptr<network::Stream> s) {
    if (auto self = weak.lock()) {
      self->handleDialRequest(s);
    } else {
      std::ignore = s->Reset();
    }
  });
}

// The handler goes first, so that new streams stop arriving before the things they need are
// closed. Requests that end after the limiter has closed may still call CompleteRequest, which
// then does nothing.
void server::Close() {
  host_->RemoveStreamHandler(std::string(kDialProtocol));
  std::ignore = dialerHost_->Close();
  limiter_->Close();
}

void server::handleDialRequest(const std::shared_ptr<network::Stream>& s) {
  const std::shared_ptr<network::Conn> conn = s->Conn();
  if (!conn) {
    // A stream that lost its connection names no requester to dial.
    std::ignore = s->Reset();
    return;
  }
  // Keeps an exception from one request, or from the metrics tracer, out of the host's stream
  // handling. The requester sees a reset, and a request that threw is not reported to the tracer.
  try {
    const peer::ID p = conn->RemotePeer();
    kLog.Debugf("received dial-request from: {}, addr: {}", p, conn->RemoteMultiaddr());
    const EventDialRequestCompleted evt = serveDialRequest(*s);
    kLog.Debugf("completed dial-request from {}, response status: {}, dial status: {}, err: {}", p,
                pb::DialResponse::ResponseStatus_Name(evt.ResponseStatus),
                pb::DialStatus_Name(evt.DialStatus),
                evt.Error ? evt.Error->Message() : std::string("nil"));
    if (metricsTracer_) metricsTracer_->CompletedRequest(evt);
  } catch (...) {
    fmt::print(stderr, "caught panic: {}\n{}\n", crypto::Describe(std::current_exception()),
               crypto::StackTrace());
    std::ignore = s->Reset();
  }
}

// Needs a stream with a live connection, which handleDialRequest has checked. The guards run in
// reverse order on return: the limiter's count is given back first, then the context is cancelled
// and the stream closed, and the memory is released last.
EventDialRequestCompleted server::serveDialRequest(network::Stream& s) {
  const std::shared_ptr<network::Conn> conn = s.Conn();
  const peer::ID p = conn->RemotePeer();
  const std::shared_ptr<network::StreamScope> scope = s.Scope();
  if (auto r = scope->SetService(std::string(kServiceName)); !r) {
    std::ignore = s.Reset();
    kLog.Debugf("failed to attach stream to {} service: {}", kServiceName, r.error());
    return {.Error = base::Error("failed to attach stream to autonat-v2")};
  }
  // Reserved before anything is read, so that a server short of memory resets the stream instead
  // of buffering a request of up to 8192 bytes.
  if (auto r = scope->ReserveMemory(kMaxMsgSize, kReservationPriority); !r) {
    std::ignore = s.Reset();
    kLog.Debugf("failed to reserve memory for stream {}: {}", kDialProtocol, r.error());
    return {.Error = errResourceLimitExceeded};
  }
  base::ScopeExit release([&] { scope->ReleaseMemory(kMaxMsgSize); });

  const base::Time deadline = now_.Now() + kStreamTimeout;
  auto request = base::WithDeadline(base::Background(), deadline, now_);
  const base::Context& ctx = request.first;
  std::ignore = s.SetDeadline(deadline);
  // Compared with the count at exit: a higher number means this scope is being left by a new
  // exception, not by a return.
  const int faults = std::uncaught_exceptions();
  base::ScopeExit end([&] {
    request.second();
    // A fault mid-request must not pass for a whole answer.
    if (std::uncaught_exceptions() > faults) std::ignore = s.Reset();
    std::ignore = s.Close();
  });

  pb::Message msg;
  circuitv2::DelimitedWriter w(s);
  // A refusal without a dial: `what` names it in the log of a failed write.
  auto refuse = [&](Status status, std::string_view what, bool dialDataRequired) {
    EventDialRequestCompleted evt{.ResponseStatus = status, .DialDataRequired = dialDataRequired};
    // The request and its answers share msg, so req and anything read through it are invalid from
    // here on.
    msg.Clear();
    msg.mutable_dialresponse()->set_status(status);
    if (auto r = w.WriteMsg(msg); !r) {
      std::ignore = s.Reset();
      kLog.Debugf("failed to write {} response to {}: {}", what, p, r.error());
      evt.Error = base::Wrap(r.error(), "write failed");
    }
    return evt;
  };
  auto rejected = [&](bool dialDataRequired) {
    EventDialRequestCompleted evt =
        refuse(pb::DialResponse::E_REQUEST_REJECTED, "request rejected", dialDataRequired);
    // Logged only when the answer went out, as refuse has already logged a failed write.
    if (!evt.Error) kLog.Debugf("rejected request from {}: rate limit exceeded", p);
    return evt;
  };

  if (!limiter_->Accept(p)) {
    EventDialRequestCompleted evt = rejected(false);
    // Take the request the requester may still be sending: closing with it unread would stop its
    // sending, and its write would fail before it read the answer.
    if (!evt.Error) {
      // Ends the answer for the requester before the wait for its request; that read is bounded by
      // the stream's deadline and the frame limit.
      std::ignore = s.CloseWrite();
      circuitv2::DelimitedReader reader(s, kMaxMsgSize);
      std::ignore = reader.ReadMsg(msg);
    }
    return evt;
  }
  // Set up only after Accept said yes: completing a refused request would lower the count of
  // another one of this peer, or log an error.
  base::ScopeExit complete([&] { limiter_->CompleteRequest(p); });

  {
    circuitv2::DelimitedReader reader(s, kMaxMsgSize);
    if (auto r = reader.ReadMsg(msg); !r) {
      std::ignore = s.Reset();
      kLog.Debugf("failed to read request from {}: {}", p, r.error());
      return {.Error = base::Wrap(r.error(), "read failed")};
    }
  }
  const pb::DialRequest* req = GetDialRequest(&msg);
  if (req == nullptr) {
    std::ignore = s.Reset();
    kLog.Debugf("invalid message type from {}: {} expected: DialRequest", p, memberType(msg));
    return {.Error = errBadRequest};
  }
  std::optional<dialTarget> target = chooseDialAddr(ctx, p, *req);
  // Copied now because msg is reused for the dial data exchange and the answer before the response
  // is complete.
  const uint64_t nonce = req->nonce();
  if (!target) return refuse(pb::DialResponse::E_DIAL_REFUSED, "dial refused", false);

  // Judged on the address as listed, not on what it resolves to, so under the default policy a DNS
  // name always costs dial data.
  const bool required = dialDataRequestPolicy_(conn->RemoteMultiaddr(), target->addr);
  // The request already counts against the budgets Accept checked, and keeps counting; only its
  // in-progress place is given back on return.
  if (required && !limiter_->AcceptDialDataRequest(p)) return rejected(true);
  if (required) {
    EventDialRequestCompleted refused{
        .Error = errDialDataRefused, .DialDataRequired = true, .DialedAddr = target->addr};
    if (auto r = getDialData(w, s, msg, static_cast<uint32_t>(target->index), random_); !r) {
      std::ignore = s.Reset();
      kLog.Debugf("{} refused dial data request: {}", p, r.error());
      return refused;
    }
    // A random pause, so that many requesters cannot aim their dial-backs at one moment.
    const base::Duration pause(random_.Int63n(amplificatonAttackPreventionDialWait_.count() + 1));
    // The pause lies between zero and the configured wait, both included; with a wait of zero
    // Int63n(1) gives 0. The flag stays false if the context ends first, and then nothing is
    // dialled.
    bool paused = false;
    base::Select()
        .OnDone(ctx, [] {})
        .OnDeadline(now_, now_.Now() + pause, [&] { paused = true; })
        .Wait();
    if (!paused) {
      std::ignore = s.Reset();
      kLog.Debugf("rejecting request without dialing: {} {} ", p, *ctx.Err());
      refused.Error = *ctx.Err();
      return refused;
    }
  }

  // Stays like this when no turn comes before the context ends. The response status is OK all the
  // same: it says the request was processed, while the dial status carries the outcome.
  pb::DialStatus dialStatus = pb::E_DIAL_ERROR;
  // The turn lasts through dialBack and its cleanup and is given back before the answer is
  // written, so a slow reader does not hold up the peer's next dial-back.
  if (std::optional<peerTurns::Turn> turn = dialBackTurns_.Take(ctx, p)) {
    dialStatus = dialBack(ctx, p, target->dialAddrs, nonce);
  } else {
    kLog.Debugf("dial-back to {} not attempted: {}", p, *ctx.Err());
  }
  EventDialRequestCompleted evt{.ResponseStatus = pb::DialResponse::OK,
                                .DialStatus = dialStatus,
                                .DialDataRequired = required,
                                .DialedAddr = target->addr};
  msg.Clear();
  pb::DialResponse* resp = msg.mutable_dialresponse();
  resp->set_status(pb::DialResponse::OK);
  // The position in the requester's own list, skipped addresses included, so that it can tell
  // which one was tried.
  resp->set_addridx(static_cast<uint32_t>(target->index));
  resp->set_dialstatus(dialStatus);
  if (auto r = w.WriteMsg(msg); !r) {
    std::ignore = s.Reset();
    kLog.Debugf("failed to write response to {}: {}", p, r.error());
    evt.Error = base::Wrap(r.error(), "write failed");
  }
  return evt;
}

// Picks the first address that can be dialled and looks no further. For a list of an unparsable, a
// private and a public address, with private ones not allowed, the result has index 2. Nothing is
// returned when the first 50 hold no such address, and the caller then refuses the dial.
std::optional<dialTarget> server::chooseDialAddr(const base::Context& ctx, const peer::ID& p,
                                                 const pb::DialRequest& req) {
  const std::shared_ptr<network::Network> net = dialerHost_->Network();
  const int n = std::min(req.addrs_size(), kMaxPeerAddresses);
  for (int i = 0; i < n; ++i) {
    auto a = Multiaddr::FromBytes(base::AsSpan(req.addrs(i)));
    if (!a) continue;
    if (!net->CanDial(p, *a)) continue;
    std::vector<Multiaddr> dial;
    // With private addresses allowed, a DNS name also goes through as it is, without being
    // resolved here.
    if (allowPrivateAddrs_ || (multiaddr::AddrIP(*a) && multiaddr::IsPublicAddr(*a))) {
      dial.push_back(*a);
    } else if (!multiaddr::AddrIP(*a) && multiaddr::IsPublicAddr(*a)) {
      // A public name may still point at the server's own loopback or LAN: dial what it
      // resolves to, and only the public part of that.
      dial = resolvePublic(ctx, *a);
      // The check above saw only the name, so each address it resolved to is checked as well.
      std::erase_if(dial, [&](const Multiaddr& d) { return !net->CanDial(p, d); });
    }
    // Reached for private addresses and for names that left nothing to dial; the next address in
    // the list gets its chance.
    if (dial.empty()) continue;
    return dialTarget{
        .index = static_cast<size_t>(i), .addr = std::move(*a), .dialAddrs = std::move(dial)};
  }
  return std::nullopt;
}

// A failed lookup gives an empty list, which makes chooseDialAddr skip the address rather than
// fail the request.
std::vector<Multiaddr> server::resolvePublic(const base::Context& ctx, const Multiaddr& a) {
  auto resolved = resolver_->Resolve(ctx, a);
  if (!resolved) {
    kLog.Debugf("failed to resolve {}: {}", a, resolved.error());
    return {};
  }
  std::erase_if(*resolved, [](const Multiaddr& r) {
    return !multiaddr::AddrIP(r) || !multiaddr::IsPublicAddr(r);
  });
  // Cut after the filter, so that dropped results do not use up places. The limit keeps one name
  // from causing an unbounded number of dials.
  if (resolved->size() > static_cast<size_t>(kMaxPeerAddresses)) {
    resolved->resize(kMaxPeerAddresses);
  }
  return std::move(*resolved);
}

// The caller must hold p's turn, because the cleanup closes every connection of the dialer host to
// p. The result is E_DIAL_ERROR when no connection came about, E_DIAL_BACK_ERROR when one did but
// the nonce could not be sent, and OK once it was written.
pb::DialStatus server::dialBack(const base::Context& ctx, const peer::ID& p,
                                std::span<const Multiaddr> addrs, uint64_t nonce) {
  // At most 10 s, and less if the request has less left: after 8 s of its 15 s, the dial gets 7.
  auto timed = base::WithTimeout(ctx, kDialBackDialTimeout, now_);
  // Rules out a relayed connection, which would say nothing about the address under test.
  const base::Context dctx = network::WithForceDirectDial(timed.first, "autonatv2");
  const std::shared_ptr<peerstore::Peerstore> peers = dialerHost_->Peerstore();
  peers->AddAddrs(p, addrs, peerstore::kTempAddrTTL);
  // The dialer host is shared by every request: each leaves nothing of its requester behind.
  base::ScopeExit forget([&] {
    timed.second();
    std::ignore = dialerHost_->Network()->ClosePeer(p);
    peers->ClearAddrs(p);
    peers->RemovePeer(p);
  });

  // The address list is empty because the addresses were just put into the peerstore, where the
  // dial finds them.
  if (auto r = dialerHost_->Connect(dctx, peer::AddrInfo{p, {}}); !r) {
    kLog.Debugf("dial-back to {} failed: {}", p, r.error());
    return pb::E_DIAL_ERROR;
  }
  auto opened = dialerHost_->NewStream(dctx, p, {std::string(kDialBackProtocol)});
  if (!opened) {
    kLog.Debugf("dial-back stream to {} failed: {}", p, opened.error());
    return pb::E_DIAL_BACK_ERROR;
  }
  network::Stream& ds = **opened;
  // Declared after the cleanup above and so run before it: the stream is closed while its
  // connection is still there.
  base::ScopeExit close([&] { std::ignore = ds.Close(); });
  std::ignore = ds.SetDeadline(now_.Now() + kDialBackStreamTimeout);
  pb::DialBack back;
  back.set_nonce(nonce);
  if (auto r = circuitv2::DelimitedWriter(ds).WriteMsg(back); !r) {
    std::ignore = ds.Reset();
    return pb::E_DIAL_BACK_ERROR;
  }
  std::ignore = ds.CloseWrite();
  // Starts a new 5 s for the answer, whatever the write used up.
  std::ignore = ds.SetDeadline(now_.Now() + kDialBackStreamTimeout);
  // The requester's answer, or the end of the stream: either way it had the nonce.
  uint8_t answer = 0;
  std::ignore = ds.Read(std::span(&answer, 1));
  return pb::OK;
}

}  // namespace p2p::autonatv2
