/*
 * Runs the ICE state machine of an agent: it pairs local sockets with remote addresses, checks the
 * pairs, selects one and watches it for silence. Begin, OnDatagram and OnWake share one pattern:
 * under mu_ they change state, collect packets in Effects and re-arm the single timer, then
 * release mu_ and let Finish send the packets and report state changes. Socket writes are
 * serialised by a second lock, send_mu_, so neither I/O nor user callbacks run under mu_. A lite
 * agent answers checks but sends none. Shutdown ends the state machine, and CloseSockets ends
 * sending.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/core.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/random.h"

namespace p2p::webrtc::ice {
namespace {

// A check carries the priority its source would have as a peer-reflexive candidate.
constexpr uint32_t kPeerReflexivePreference = 110;

// Counted per thread, so InCallback tells whether the calling thread itself is inside a user
// callback. It is a depth and not a flag because callbacks can nest, for instance when on_data
// makes a call that delivers a state.
thread_local int callback_depth = 0;

TransactionId NewTransactionId() {
  TransactionId id;
  base::SecureRandom(id);
  return id;
}

uint64_t NewTieBreaker() {
  uint64_t v = 0;
  // The bytes are random, so it does not matter in which byte order they land in the integer.
  base::SecureRandom(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

std::vector<base::Endpoint> LocalAddrs(const std::vector<std::shared_ptr<::quic::PacketConn>>& s) {
  std::vector<base::Endpoint> out;
  for (const auto& conn : s) out.push_back(conn->LocalAddr());
  return out;
}

struct CallbackScope {
  CallbackScope() { ++callback_depth; }
  ~CallbackScope() { --callback_depth; }
};

}  // namespace

const stackLogger& IceLog() {
  static const stackLogger& logger = loggerFactory().NewLogger("ice");
  return logger;
}

std::string_view StateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew:
      return "new";
    case ConnectionState::kChecking:
      return "checking";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kFailed:
      return "failed";
    case ConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

// The parameter is moved into sockets_ and local_addrs_ is then computed from the member, so
// sockets_ must be declared before local_addrs_ in the class. Without a remote no pairs exist at
// first; they are added as authenticated requests arrive.
Agent::Core::Core(AgentConfig config, bool lite,
                  std::vector<std::shared_ptr<::quic::PacketConn>> sockets,
                  std::optional<base::Endpoint> remote)
    : config_(std::move(config)),
      lite_(lite),
      tie_breaker_(NewTieBreaker()),
      sockets_(std::move(sockets)),
      local_addrs_(LocalAddrs(sockets_)),
      controlling_(!lite) {
  if (remote) {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      // A socket of the other family cannot reach the candidate.
      if (local_addrs_[i].Family() == remote->Family())
        pairs_.push_back(Pair{
            .socket = i, .remote = *remote, .check = CheckState::kWaiting, .mapped = std::nullopt});
    }
  }
}

bool Agent::Core::InCallback() { return callback_depth > 0; }

void Agent::Core::Begin() {
  Effects fx;
  {
    std::lock_guard lock(mu_);
    // A lite agent stays in kNew here; its first authentic request moves it to kChecking.
    if (closed_ || lite_) return;
    const base::Time now = config_.clock->Now();
    // Nothing has been heard yet, but the Failed timeout needs a starting point; without it the
    // silence would be measured from whatever last_heard_ held before.
    last_heard_ = now;
    SetState(ConnectionState::kChecking);
    if (!pairs_.empty()) {
      SendCheck(0, Purpose{.pair = 0, .nominate = false, .consent = false}, now, fx);
      // The first pair is checked at once and the others follow one per kPacing from OnWake,
      // instead of in a burst.
      if (pairs_.size() > 1) next_check_ = now + kPacing;
    }
    Rearm();
  }
  Finish(fx);
}

void Agent::Core::OnDatagram(size_t socket, const base::Endpoint& from, base::ByteSpan datagram) {
  Effects fx;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const base::Time now = config_.clock->Now();
    if (LooksLikeStun(datagram)) {
      auto m = Decode(datagram);
      if (!m) {
        IceLog().Debugf("dropping STUN message from {}: {}", from, m.error().Message());
      } else if (m->method != kMethodBinding) {
        IceLog().Debugf("dropping STUN method 0x{:03x} from {}", m->method, from);
      } else if (m->cls == MessageClass::kRequest) {
        HandleRequest(socket, from, *m, now, fx);
      } else if (m->cls == MessageClass::kSuccess || m->cls == MessageClass::kError) {
        HandleAnswer(socket, from, *m, now, fx);
      }
    } else if (const auto pair = DataPair();
               pair && pairs_[*pair].socket == socket && pairs_[*pair].remote == from) {
      // Data is accepted only from the exact socket and address of the current data pair. The
      // callback is merely noted here and runs after mu_ is released, so it may call back into the
      // agent.
      fx.deliver_data = static_cast<bool>(config_.on_data);
    } else {
      ++counters_.stray_datagrams;
    }
    Rearm();
  }
  Finish(fx);
  if (fx.deliver_data) {
    CallbackScope scope;
    config_.on_data(datagram);
  }
}

// Answers a binding request and lets it drive the pair it arrived on. The order matters:
// authentication, then unknown attributes, then roles, and only after these does the request count
// as a sign of life or create a pair. Called with mu_ held.
void Agent::Core::HandleRequest(size_t socket, const base::Endpoint& from, const Message& m,
                                base::Time now, Effects& fx) {
  const RequestVerdict verdict = JudgeRequest(m, config_.local);
  if (verdict.error == kBadRequest || verdict.error == kUnauthorized || verdict.error < 0) {
    // Nothing of an unauthenticated request is believed: no address, no pair, no liveness.
    ++counters_.unauthenticated_requests;
    IceLog().Debugf("unauthenticated binding request from {} ({})", from, verdict.error);
    if (verdict.error > 0) fx.sends.push_back({socket, BuildError(m, verdict.error, {}), from});
    return;
  }
  if (verdict.error == kUnknownAttribute) {
    fx.sends.push_back(
        {socket, BuildError(m, verdict.error, config_.local.pwd, verdict.unknown), from});
    return;
  }
  // Role conflicts: the larger tie-breaker controls. A lite agent is always controlled.
  const auto theirs_controlling = ParseUint64(m.Find(attr::kIceControlling));
  const auto theirs_controlled = ParseUint64(m.Find(attr::kIceControlled));
  // Both sides claim control. With our tie-breaker 9 against 7 we refuse and keep the role; with 5
  // against 7 we yield and go on to answer with success. On a tie we keep control.
  if (controlling_ && theirs_controlling) {
    if (tie_breaker_ >= *theirs_controlling) {
      fx.sends.push_back({socket, BuildError(m, kRoleConflict, config_.local.pwd), from});
      return;
    }
    controlling_ = false;
  } else if (!controlling_ && theirs_controlled) {
    // Both sides claim to be controlled. With 5 against 7 we refuse, which leaves control to the
    // peer; with 9 against 7 we take it. A lite agent refuses whatever the numbers are.
    if (lite_ || tie_breaker_ < *theirs_controlled) {
      fx.sends.push_back({socket, BuildError(m, kRoleConflict, config_.local.pwd), from});
      return;
    }
    controlling_ = true;
  }
  fx.sends.push_back({socket, BuildSuccess(m, from, config_.local.pwd), from});
  ++counters_.requests;
  // A failed agent has still answered, but no request brings it back: it records no liveness and
  // adds no pair.
  if (state_ == ConnectionState::kFailed) return;
  if (state_ == ConnectionState::kNew) SetState(ConnectionState::kChecking);
  Heard(now);
  const auto index = PairFor(socket, from);
  if (!index) return;
  // Read after the roles are settled, since a nomination counts only when we end up controlled.
  const bool use_candidate = m.Has(attr::kUseCandidate) && !controlling_;
  if (lite_) {
    // The dialler's DTLS follows its first answered check at once, before any nomination.
    if (!current_) current_ = *index;
    pairs_[*index].check = CheckState::kSucceeded;
    if (use_candidate) Select(*index, now);
    return;
  }
  Pair& pair = pairs_[*index];
  if (pair.check == CheckState::kSucceeded) {
    if (use_candidate) Select(*index, now);
  } else if (pair.check != CheckState::kInProgress || use_candidate) {
    // A triggered check: the peer has just shown the path works.
    SendCheck(*index, Purpose{.pair = *index, .nominate = use_candidate, .consent = false}, now,
              fx);
  }
}

void Agent::Core::HandleAnswer(size_t socket, const base::Endpoint& from, const Message& m,
                               base::Time now, Effects& fx) {
  if (lite_) return;
  // Answers are keyed with the peer's password. An error sent without integrity therefore stops
  // here, and its request stays pending until it is answered properly or expires. Verification
  // comes before Take so that an unproven answer cannot use up a transaction.
  if (!VerifyFingerprint(m) || !VerifyIntegrity(m, config_.remote.pwd)) {
    ++counters_.unauthenticated_answers;
    return;
  }
  auto t = transactions_.Take(m.id);
  if (!t) return;  // a late answer to a request already given up or replaced
  Pair& pair = pairs_[t->purpose.pair];
  if (pair.socket != socket || pair.remote != from) {
    // An answer from elsewhere than the request went to proves nothing about the pair.
    if (!t->purpose.consent) pair.check = CheckState::kFailed;
    if (t->purpose.nominate) nominating_ = false;
    return;
  }
  ++counters_.answers;
  if (m.cls == MessageClass::kError) {
    const auto code = ParseErrorCode(m.Find(attr::kErrorCode));
    if (code == kRoleConflict) {
      // Take the other role and check the same pair again. The repeat is a plain check even if the
      // refused one was a nomination; should it succeed while we control and nothing is selected,
      // nomination starts afresh below.
      controlling_ = !controlling_;
      if (t->purpose.nominate) nominating_ = false;
      SendCheck(t->purpose.pair,
                Purpose{.pair = t->purpose.pair, .nominate = false, .consent = false}, now, fx);
      return;
    }
    IceLog().Debugf("check to {} answered with error {}", from, code.value_or(0));
    if (!t->purpose.consent) pair.check = CheckState::kFailed;
    if (t->purpose.nominate) nominating_ = false;
    return;
  }
  auto mapped =
      m.Has(attr::kXorMappedAddress)
          ? ParseXorAddress(m.Find(attr::kXorMappedAddress)->value, m.id)
          : base::Result<base::Endpoint>(std::unexpected(base::Error("no mapped address")));
  if (!mapped) {
    IceLog().Debugf("answer from {}: {}", from, mapped.error().Message());
    if (!t->purpose.consent) pair.check = CheckState::kFailed;
    return;
  }
  if (state_ == ConnectionState::kFailed) return;
  Heard(now);
  pair.check = CheckState::kSucceeded;
  pair.mapped = *mapped;
  // The first pair that works becomes current before any nomination; Select overrides it later.
  if (!current_) current_ = t->purpose.pair;
  if (t->purpose.nominate) {
    nominating_ = false;
    Select(t->purpose.pair, now);
  } else if (controlling_ && !selected_ && !nominating_) {
    // Nominate the first pair that works, peer-reflexive or not: nothing better is waited for.
    nominating_ = true;
    SendCheck(t->purpose.pair, Purpose{.pair = t->purpose.pair, .nominate = true, .consent = false},
              now, fx);
  }
}

// Does whatever is due: resends, expiries, the next paced check, timeouts and probes. Each step
// compares its own deadline with the clock, so an outdated call that gets through does only work
// that is really due.
void Agent::Core::OnWake(uint64_t arming) {
  Effects fx;
  {
    std::lock_guard lock(mu_);
    // A call that Rearm could no longer cancel finds a newer arming in place and keeps it.
    if (arming == arming_) {
      wake_id_.reset();
      wake_at_.reset();
    }
    if (closed_) return;
    const base::Time now = config_.clock->Now();
    std::vector<const Transaction*> resend;
    std::vector<Purpose> expired;
    transactions_.Due(now, resend, expired);
    // The pointers lead to pending transactions, so they are used up before the steps below add or
    // drop any.
    for (const Transaction* t : resend) {
      const Pair& pair = pairs_[t->purpose.pair];
      fx.sends.push_back({pair.socket, t->request, pair.remote});
    }
    for (const Purpose& p : expired) {
      if (!p.consent) pairs_[p.pair].check = CheckState::kFailed;
      if (p.nominate) nominating_ = false;
    }
    // With three pairs, pair 0 went out in Begin, pair 1 goes after one kPacing and pair 2 after
    // two. The following wake finds none waiting and leaves next_check_ empty, which ends the
    // pacing.
    if (next_check_ && *next_check_ <= now) {
      next_check_.reset();
      auto waiting = std::find_if(pairs_.begin(), pairs_.end(),
                                  [](const Pair& p) { return p.check == CheckState::kWaiting; });
      if (waiting != pairs_.end()) {
        const auto index = static_cast<size_t>(waiting - pairs_.begin());
        SendCheck(index, Purpose{.pair = index, .nominate = false, .consent = false}, now, fx);
        next_check_ = now + kPacing;
      }
    }
    // Must run before the probe test: turning to kDisconnected sets next_probe_ to now, so the
    // probe leaves in this same wake, while turning to kFailed clears it.
    UpdateLiveness(now);
    if (next_probe_ && *next_probe_ <= now) SendConsentProbe(now, fx);
    Rearm();
  }
  Finish(fx);
}

// Builds a request for one pair, registers it for resending and queues it in fx. The purpose
// stored with the transaction tells the later answer or expiry what it means for the pair. Called
// with mu_ held.
void Agent::Core::SendCheck(size_t index, Purpose purpose, base::Time now, Effects& fx) {
  Pair& pair = pairs_[index];
  const TransactionId id = NewTransactionId();
  // Socket 0 gets 65535 and socket 1 gets 65534, which gives the priorities 0x6effffff and
  // 0x6efffeff.
  const uint32_t local_pref = 65535 - static_cast<uint32_t>(pair.socket);
  // The receiver's fragment comes first in the username and its password is the key, because the
  // receiver is the one who verifies. USE-CANDIDATE is set only while we control; a controlled
  // agent may still carry the nominate purpose, which then just selects the pair on success.
  base::Bytes request = BuildCheck(
      id, CheckParams{.username = config_.remote.ufrag + ":" + config_.local.ufrag,
                      .key = config_.remote.pwd,
                      .priority = CandidatePriority(kPeerReflexivePreference, local_pref),
                      .controlling = controlling_,
                      .tie_breaker = tie_breaker_,
                      .use_candidate = purpose.nominate && controlling_});
  // On refusal the pair's state is left alone, so one that is still waiting is found again at the
  // next pacing step.
  if (!transactions_.Add(id, purpose, request, now)) {
    ++counters_.refused_transactions;
    return;
  }
  // A pair that already succeeded keeps that state while it is being nominated.
  if (!purpose.consent && pair.check != CheckState::kSucceeded)
    pair.check = CheckState::kInProgress;
  fx.sends.push_back({pair.socket, std::move(request), pair.remote});
}

void Agent::Core::SendConsentProbe(base::Time now, Effects& fx) {
  next_probe_.reset();
  if (!selected_ || lite_) return;
  // Only the newest probe matters: any answer proves the peer is there now.
  transactions_.DropIf([](const Purpose& p) { return p.consent; });
  SendCheck(*selected_, Purpose{.pair = *selected_, .nominate = false, .consent = true}, now, fx);
  // A silent peer is probed at kProbeInterval instead of the keepalive period.
  next_probe_ = now + (state_ == ConnectionState::kDisconnected ? kProbeInterval
                                                                : config_.timeouts.Keepalive);
}

// Records authenticated traffic and ends a disconnection. Both callers return beforehand in
// kFailed, so that state is final with respect to incoming messages.
void Agent::Core::Heard(base::Time now) {
  last_heard_ = now;
  if (state_ == ConnectionState::kDisconnected) {
    SetState(ConnectionState::kConnected);
    if (!lite_) next_probe_ = now + config_.timeouts.Keepalive;
  }
}

void Agent::Core::UpdateLiveness(base::Time now) {
  const base::Duration silent = now - last_heard_;
  switch (state_) {
    case ConnectionState::kChecking:
    case ConnectionState::kConnected:
    case ConnectionState::kDisconnected:
      break;
    default:
      return;
  }
  // Failed is tested before Disconnect. With timeouts of, say, 5 and 25 seconds, 6 seconds of
  // silence disconnects a connected agent, while a wake delayed to 30 seconds goes straight to
  // failed. While checking, only this longer limit applies.
  if (silent >= config_.timeouts.Failed) {
    SetState(ConnectionState::kFailed);
    transactions_.DropIf([](const Purpose&) { return true; });
    next_check_.reset();
    next_probe_.reset();
    return;
  }
  if (state_ == ConnectionState::kConnected && silent >= config_.timeouts.Disconnect) {
    SetState(ConnectionState::kDisconnected);
    if (!lite_) next_probe_ = now;
  }
}

// Makes a pair the one in use. Once connected, it can switch to another pair without a state
// change. Callers run Heard first, so kDisconnected has already been left by this point.
void Agent::Core::Select(size_t index, base::Time now) {
  current_ = index;
  if (selected_ != index) {
    selected_ = index;
    IceLog().Debugf("selected pair {} -> {}", Describe(index).local, pairs_[index].remote);
  }
  if (state_ == ConnectionState::kChecking || state_ == ConnectionState::kNew) {
    SetState(ConnectionState::kConnected);
    if (!lite_) next_probe_ = now + config_.timeouts.Keepalive;
  }
}

std::optional<size_t> Agent::Core::PairFor(size_t socket, const base::Endpoint& remote) {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].socket == socket && pairs_[i].remote == remote) return i;
  }
  // A peer can add pairs by sending from new addresses, so the number is capped. Pairs are
  // appended and not removed, which keeps the indexes held by transactions, current_ and selected_
  // valid.
  if (pairs_.size() >= kMaxPairs) {
    ++counters_.refused_pairs;
    return std::nullopt;
  }
  pairs_.push_back(Pair{
      .socket = socket, .remote = remote, .check = CheckState::kWaiting, .mapped = std::nullopt});
  return pairs_.size() - 1;
}

CandidatePair Agent::Core::Describe(size_t index) const {
  const Pair& pair = pairs_[index];
  const base::Endpoint& host = local_addrs_[pair.socket];
  // The peer saw us from an address we did not gather (a NAT's): that is our candidate.
  const bool reflexive =
      !lite_ && pair.mapped && *pair.mapped != host &&
      std::find(local_addrs_.begin(), local_addrs_.end(), *pair.mapped) == local_addrs_.end();
  return CandidatePair{
      .local = reflexive ? *pair.mapped : host,
      .local_type = reflexive ? CandidateType::kPeerReflexive : CandidateType::kHost,
      .remote = pair.remote};
}

// Only queues the change, as mu_ is held here; DeliverStates reports it afterwards. Setting the
// same state again reports nothing.
void Agent::Core::SetState(ConnectionState s) {
  if (state_ == s) return;
  state_ = s;
  IceLog().Debugf("ice connection state {}", StateName(s));
  pending_states_.push_back(s);
}

// Points the one timer at the earliest pending deadline. It has to run, still under mu_, after any
// step that may have moved a deadline, or the wake would come at an outdated time.
void Agent::Core::Rearm() {
  if (closed_) return;
  std::optional<base::Time> next = transactions_.NextDeadline();
  auto earliest = [&](std::optional<base::Time> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  earliest(next_check_);
  earliest(next_probe_);
  switch (state_) {
    case ConnectionState::kChecking:
    case ConnectionState::kDisconnected:
      earliest(last_heard_ + config_.timeouts.Failed);
      break;
    case ConnectionState::kConnected:
      earliest(last_heard_ + config_.timeouts.Disconnect);
      break;
    default:
      break;
  }
  // An unchanged deadline keeps its timer, which spares a cancel and a new schedule on most quiet
  // calls.
  if (next == wake_at_) return;
  if (wake_id_) config_.clock->Cancel(*wake_id_);
  wake_id_.reset();
  wake_at_ = next;
  if (!next) return;
  std::weak_ptr<Core> weak = weak_from_this();
  // The callback holds a weak pointer, so a pending timer does not keep the core alive. It carries
  // its own arming number, by which OnWake tells whether wake_id_ still belongs to it.
  wake_id_ = config_.clock->Schedule(*next, [weak, arming = ++arming_] {
    if (auto core = weak.lock()) core->OnWake(arming);
  });
}

// Only the first call returns true. Sockets stay open until CloseSockets.
bool Agent::Core::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    if (wake_id_) config_.clock->Cancel(*wake_id_);
    wake_id_.reset();
    transactions_.DropIf([](const Purpose&) { return true; });
    selected_.reset();
    current_.reset();
    SetState(ConnectionState::kClosed);
  }
  // Reports kClosed after the states already queued. If another thread or an outer callback is
  // delivering, this returns at once and that loop reports it.
  DeliverStates();
  return true;
}

void Agent::Core::CloseSockets() {
  // Taking send_mu_ lets a write in progress finish before its socket is closed; later writers see
  // the flag.
  std::lock_guard lock(send_mu_);
  if (sockets_closed_) return;
  sockets_closed_ = true;
  for (const auto& s : sockets_) (void)s->Close();
}

// Must be called without mu_, which DeliverStates takes itself.
void Agent::Core::Finish(Effects& fx) {
  Send(fx.sends);
  DeliverStates();
}

void Agent::Core::Send(const std::vector<Outgoing>& sends) {
  if (sends.empty()) return;
  std::lock_guard lock(send_mu_);
  if (sockets_closed_) return;
  for (const Outgoing& o : sends) {
    // A failed write is only logged and the rest are still sent; a request among them remains
    // registered and is resent by OnWake.
    if (auto sent = sockets_[o.socket]->WriteTo(o.bytes, o.to); !sent) {
      IceLog().Debugf("sending to {}: {}", o.to, sent.error().Message());
    }
  }
}

// Hands queued states to on_state in order, one deliverer at a time. A call made from inside the
// callback returns at the first test, and the outer loop picks up what it queued.
void Agent::Core::DeliverStates() {
  {
    std::lock_guard lock(mu_);
    if (delivering_ || pending_states_.empty()) return;
    delivering_ = true;
    delivering_wg_.Add();
  }
  for (;;) {
    ConnectionState s;
    {
      std::lock_guard lock(mu_);
      if (pending_states_.empty()) {
        // Cleared under the same lock that saw the queue empty. A state queued just afterwards
        // finds no deliverer and starts its own, so none is stranded.
        delivering_ = false;
        break;
      }
      s = pending_states_.front();
      pending_states_.pop_front();
    }
    if (config_.on_state) {
      CallbackScope scope;
      config_.on_state(s);
    }
  }
  delivering_wg_.Done();
}

ConnectionState Agent::Core::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<CandidatePair> Agent::Core::SelectedPair() const {
  std::lock_guard lock(mu_);
  if (!selected_) return std::nullopt;
  return Describe(*selected_);
}

// Socket and address are copied out under mu_, so the write does not hold up the state machine.
// CloseSockets can run between the two locks, hence the second test under send_mu_.
base::Result<size_t> Agent::Core::Write(base::ByteSpan datagram) {
  size_t socket = 0;
  base::Endpoint to;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(base::Error("ice agent closed"));
    const auto pair = DataPair();
    if (!pair) return std::unexpected(base::Error("no candidate pair yet"));
    socket = pairs_[*pair].socket;
    to = pairs_[*pair].remote;
  }
  std::lock_guard lock(send_mu_);
  if (sockets_closed_) return std::unexpected(base::Error("ice agent closed"));
  return sockets_[socket]->WriteTo(datagram, to);
}

AgentCounters Agent::Core::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace p2p::webrtc::ice
