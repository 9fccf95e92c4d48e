/*
 * Serves dial-back requests. Enable registers a handler that runs handleStream, which reads one
 * request; HandleDial checks it and builds the address list, doDial throttles and dials, and the
 * answer goes back up to be written to the stream. Meanwhile one task clears the request counts
 * every period. The handler and the task each own a reference to the same State, so it lives on
 * while a request still runs after the service is gone.
 */
#include "p2p-stack/p2p/host/autonat/svc.h"

#include <set>
#include <string>
#include <vector>

#include "base/select.h"
#include "base/timer.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/host/autonat/log.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/pb_enum.h"
#include "p2p-stack/p2p/host/autonat/stream_hold.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {

namespace pb = ::autonat::pb;
using multiaddr::Multiaddr;

struct autoNATService::State {
  explicit State(std::shared_ptr<const config> c) : cfg(std::move(c)) {}

  const std::shared_ptr<const autonat::config> cfg;
  // Cancelled by Close: a dial-back in flight then fails at once instead of holding its stream.
  const std::pair<base::Context, base::CancelFunc> closing = base::WithCancel(base::Background());

  // Guards reqs and globalReqs, which the stream tasks and the reset task change concurrently.
  base::Mutex mx;
  // Requests admitted per peer since the last reset; a peer with none has no entry.
  std::map<peer::ID, int> reqs;
  // The sum of the counts in reqs: both grow together and are cleared together.
  int globalReqs = 0;
};

namespace {

using State = autoNATService::State;

pb::Message_DialResponse Response(pb::Message_ResponseStatus status, const char* text) {
  pb::Message_DialResponse r;
  r.set_status(status);
  // A null text leaves the field absent, not empty.
  if (text != nullptr) r.set_statustext(text);
  return r;
}

void Refused(const State& st, const char* reason) {
  if (st.cfg->metricsTracer) st.cfg->metricsTracer->OutgoingDialRefused(reason);
}

// A uniform fraction in [0, 1) in single precision: the reset jitter is drawn from it.
float Fraction(base::Random& random) {
  // 24 bits are what a float's significand holds exactly. Converting all 32 could round up to 1.0;
  // this way the largest result is (2^24 - 1) / 2^24.
  return static_cast<float>(random.Uint32() >> 8) * (1.0f / static_cast<float>(1 << 24));
}

// Counts the request when the throttle allows it.
bool Admit(State& st, const peer::ID& p) {
  const config& c = *st.cfg;
  std::lock_guard lock(st.mx);
  // Check and count happen under one lock, so two requests cannot both take the last place. With a
  // peer limit of 3, counts 0, 1 and 2 pass and the fourth request is refused. A global limit of 0
  // or less means no overall limit, whereas a peer limit of 0 refuses everybody.
  if (st.reqs[p] >= c.throttlePeerMax ||
      (c.throttleGlobalMax > 0 && st.globalReqs >= c.throttleGlobalMax)) {
    // The lookup above created a zero entry for a new peer; without this, refused newcomers would
    // pile up in the map.
    if (st.reqs[p] == 0) st.reqs.erase(p);
    return false;
  }
  ++st.reqs[p];
  // No place is given back when the dial then fails; only the reset frees it.
  ++st.globalReqs;
  return true;
}

pb::Message_DialResponse doDial(State& st, const peer::ID& p, const std::vector<Multiaddr>& addrs) {
  const config& c = *st.cfg;
  if (!Admit(st, p)) {
    Refused(st, "rate limited");
    return Response(pb::Message::E_DIAL_REFUSED, "too many dials");
  }

  // Derived from `closing`, so the dial and the wait after a failure end at the time limit or at
  // Close, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(st.closing.first, c.dialTimeout, *c.clock);
  const std::shared_ptr<peerstore::Peerstore> peers = c.dialer->Peerstore();
  // DialPeer gets only the peer's id, so the addresses are handed over through the dialer's
  // peerstore. Clearing first keeps leftovers from an earlier request out of this dial.
  peers->ClearAddrs(p);
  peers->AddAddrs(p, addrs, peerstore::kTempAddrTTL);
  // Runs on success and failure alike; after a failure it runs only once the wait below is over.
  base::ScopeExit forget([&] {
    peers->ClearAddrs(p);
    peers->RemovePeer(p);
    cancel();
  });

  auto conn = c.dialer->DialPeer(ctx, p);
  if (!conn) {
    kLog.Debugf("error dialing {}: {}", p, conn.error());
    // Never sooner: an early answer would tell a requester how its dial failed.
    base::Select().OnDone(ctx, [] {}).Wait();
    return Response(pb::Message::E_DIAL_ERROR, "dial failed");
  }
  // Read before the connection is closed. It is the address that worked, which need not be the
  // first of the list.
  const Multiaddr ra = (*conn)->RemoteMultiaddr();
  std::ignore = c.dialer->ClosePeer(p);
  pb::Message_DialResponse r = Response(pb::Message::OK, nullptr);
  r.set_addr(base::AsString(ra.Bytes()));
  return r;
}

pb::Message_DialResponse HandleDial(State& st, const peer::ID& p, const Multiaddr& obsaddr,
                                    const pb::Message_PeerInfo* mpi) {
  const config& c = *st.cfg;
  // These checks all come before the throttle in doDial, so a request turned away here uses up
  // none of the peer's allowance.
  if (mpi == nullptr) return Response(pb::Message::E_BAD_REQUEST, "missing peer info");
  // The id may be left out; when given, it must be the requester's own.
  if (mpi->has_id()) {
    peer::ID claimed;
    if (!claimed.Unmarshal(base::AsSpan(mpi->id()))) {
      return Response(pb::Message::E_BAD_REQUEST, "bad peer id");
    }
    if (claimed != p) return Response(pb::Message::E_BAD_REQUEST, "peer id mismatch");
  }
  if (c.dialPolicy.skipDial(obsaddr)) {
    Refused(st, "dial blocked");
    return Response(pb::Message::E_DIAL_REFUSED,
                    "refusing to dial peer with blocked observed address");
  }
  // An address can pass the policy and still not begin with an IP, as one starting with /ip6zone
  // does. There is then no IP to move the claims onto.
  const multiaddr::Component& hostIP = obsaddr.Components()[0];
  if (hostIP.Code() != multiaddr::kIp4 && hostIP.Code() != multiaddr::kIp6) {
    return Response(pb::Message::E_INTERNAL_ERROR, "expected an IP address");
  }

  // The observed address goes first and counts towards the limit: with maxPeerAddresses at 16, at
  // most 15 claims follow.
  std::vector<Multiaddr> addrs = {obsaddr};
  std::set<std::string> seen = {obsaddr.String()};
  for (const std::string& bytes : mpi->addrs()) {
    if (static_cast<int>(addrs.size()) >= c.maxPeerAddresses) break;
    auto parsed = Multiaddr::FromBytes(base::AsSpan(bytes));
    if (!parsed) {
      kLog.Debugf("Error parsing multiaddr: {}", parsed.error());
      continue;
    }
    std::vector<multiaddr::Component> comps(parsed->Components().begin(),
                                            parsed->Components().end());
    if (comps.empty()) continue;
    if (!(comps[0] == hostIP)) {
      // The claim's port on the IP the request came from: a peer may learn only about itself.
      if (comps[0].Code() != multiaddr::kIp4 && comps[0].Code() != multiaddr::kIp6) continue;
      comps[0] = hostIP;
    }
    Multiaddr addr(std::move(comps));
    // Policy and duplicates are judged on the moved address: a claim of a private IP is not
    // dropped for that IP, and two claims that differed only in their IP are now the same.
    if (c.dialPolicy.skipDial(addr)) continue;
    if (!seen.insert(addr.String()).second) continue;
    addrs.push_back(std::move(addr));
  }
  return doDial(st, p, addrs);
}

void handleStream(const std::shared_ptr<State>& st, const std::shared_ptr<network::Stream>& s) {
  const config& c = *st->cfg;
  auto hold = streamHold::Take(s);
  // Take has already reset the stream. From here on, the destructor of the hold ends it on every
  // return.
  if (!hold) return;
  // Set once for the whole exchange, so reading, the dial-back and writing the answer share it.
  std::ignore = s->SetDeadline(c.clock->Now() + kStreamTimeout);

  const std::shared_ptr<network::Conn> conn = s->Conn();
  if (!conn) {
    // A stream that lost its connection names no requester to dial.
    (*hold)->Fail();
    return;
  }
  const peer::ID pid = conn->RemotePeer();
  kLog.Debugf("New stream from {}", pid);

  pb::Message req;
  {
    circuitv2::DelimitedReader reader(*s, kMaxMsgSize);
    if (auto r = reader.ReadMsg(req); !r) {
      kLog.Debugf("Error reading message from {}: {}", pid, r.error());
      (*hold)->Fail();
      return;
    }
  }
  // A type we cannot name is no dial request, though the field then reads as DIAL.
  const int type =
      ReceivedEnum(req.has_type(), req.type(), req.unknown_fields(), pb::Message::kTypeFieldNumber)
          .value_or(pb::Message::DIAL);
  if (type != pb::Message::DIAL) {
    kLog.Debugf("Unexpected message from {}: {} ({})", pid, MessageTypeName(type), type);
    (*hold)->Fail();
    return;
  }

  pb::Message res;
  res.set_type(pb::Message::DIAL_RESPONSE);
  *res.mutable_dialresponse() = HandleDial(*st, pid, conn->RemoteMultiaddr(),
                                           req.dial().has_peer() ? &req.dial().peer() : nullptr);
  if (auto r = circuitv2::DelimitedWriter(*s).WriteMsg(res); !r) {
    kLog.Debugf("Error writing response to {}: {}", pid, r.error());
    (*hold)->Fail();
    return;
  }
  // Reported only after the answer was written; a failed write has returned above.
  if (c.metricsTracer) c.metricsTracer->OutgoingDialResponse(res.dialresponse().status());
}

// Clears the counts at the end of every period: the first lasts exactly the reset period, later
// ones a random share of the jitter longer, so that requesters cannot time the reset.
void resetRateLimiter(const base::Context& ctx, State& st) {
  const config& c = *st.cfg;
  base::Timer timer(*c.clock);
  timer.Reset(c.clock->Now() + c.throttleResetPeriod);
  // Disable cancels ctx, which also ends the wait, and this test then ends the task.
  while (!ctx.IsDone()) {
    base::Select(ctx)
        .OnTimer(timer,
                 [&](base::Time fired) {
                   timer.SetRead();
                   {
                     std::lock_guard lock(st.mx);
                     st.reqs.clear();
                     st.globalReqs = 0;
                   }
                   // With a period of 60 s and a jitter of 15 s, a fraction of 0.5 puts the next
                   // reset 67.5 s after this one.
                   const auto jitter = static_cast<int64_t>(
                       Fraction(*c.random) * static_cast<float>(c.throttleResetJitter.count()));
                   timer.Reset(fired + c.throttleResetPeriod + base::Duration(jitter));
                 })
        .Wait();
  }
  timer.Stop();
}

}  // namespace

autoNATService::autoNATService(std::shared_ptr<const config> c)
    : state_(std::make_shared<State>(std::move(c))) {}

// Cancelling dial-backs in flight and closing the dialer are left to Close.
autoNATService::~autoNATService() { Disable(); }

void autoNATService::Enable() {
  std::lock_guard lock(instanceLock);
  if (instance || closed_) return;
  std::shared_ptr<State> st = state_;
  // The handler goes in before the task starts, so a failed start has to take it out again.
  st->cfg->host->SetStreamHandler(
      std::string(kProtocol), [st](std::shared_ptr<network::Stream> s) { handleStream(st, s); });
  auto task = base::Task::Start([st](const base::Context& ctx) { resetRateLimiter(ctx, *st); },
                                {.name = "autonat-reset"});
  if (!task) {
    // Without the reset the throttle would stay shut for good: serve nothing rather than that.
    kLog.Debugf("error starting the autonat throttle reset: {}", task.error());
    st->cfg->host->RemoveStreamHandler(std::string(kProtocol));
    return;
  }
  instance = std::move(*task);
}

void autoNATService::Disable() {
  std::lock_guard lock(instanceLock);
  if (!instance) return;
  state_->cfg->host->RemoveStreamHandler(std::string(kProtocol));
  instance->Cancel();
  // Joined with instanceLock held. That works because the reset task locks only State::mx; it must
  // not come to need instanceLock.
  instance->Join();
  instance.reset();
}

base::Result<void> autoNATService::Close() {
  // Disable takes instanceLock itself, so it has to run before the lock below.
  Disable();
  std::lock_guard lock(instanceLock);
  // A repeated Close reports success, whatever the first one returned.
  if (closed_) return {};
  closed_ = true;
  // Cancelled before the dialer closes, which also cuts short the wait that follows a failed dial.
  state_->closing.second();
  return state_->cfg->dialer->Close();
}

pb::Message_DialResponse autoNATService::handleDial(const peer::ID& p, const Multiaddr& obsaddr,
                                                    const pb::Message_PeerInfo* mpi) {
  // Needs no stream and no Enable, but without Enable nothing resets the counts.
  return HandleDial(*state_, p, obsaddr, mpi);
}

}  // namespace p2p::autonat
