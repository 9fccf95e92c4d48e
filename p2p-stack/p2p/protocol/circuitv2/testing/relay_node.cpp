/*
 * Plays a circuit relay for tests, with answers a test can script. Each hop stream is read for one
 * request: RESERVE records the peer with an expiry, and CONNECT looks its destination up among
 * those records, opens a stop stream to it and copies bytes both ways until both directions end.
 * The handlers share one State, whose mutex covers the bookkeeping but is not held while messages
 * are read or written. Destruction turns new streams away, wakes held requests, resets the live
 * streams and waits for the handlers.
 */
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"

#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/event.h"
#include "base/full_io.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/circuitv2/pbconv.h"
#include "p2p-stack/p2p/protocol/circuitv2/proto.h"
#include "p2p-stack/p2p/protocol/circuitv2/voucher.h"

namespace p2p::circuitv2::testing {
namespace {

namespace pb = ::circuit::pb;

std::string AsString(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// `type` can be overridden so that a test may have the relay send a reply of another kind.
base::Result<void> WriteHopStatus(network::Stream& s, pb::Status status,
                                  const std::optional<pb::Limit>& limit = std::nullopt,
                                  pb::HopMessage::Type type = pb::HopMessage::STATUS) {
  pb::HopMessage msg;
  msg.set_type(type);
  msg.set_status(status);
  if (limit) *msg.mutable_limit() = *limit;
  return DelimitedWriter(s).WriteMsg(msg);
}

// Copies until the source ends, then ends the destination's sending side. A failed read resets
// the destination, a failed write the source: the failing stream is the peer's to reset.
void Pipe(network::Stream& from, network::Stream& to) {
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = from.Read(buf);
    if (!n) {
      // CloseWrite ends this direction only, so the Pipe running the other way can go on copying.
      std::ignore = n.error().Is(base::kEOF) ? to.CloseWrite() : to.Reset();
      return;
    }
    if (!base::WriteFull(to, std::span<const uint8_t>(buf).first(*n))) {
      std::ignore = from.Reset();
      return;
    }
  }
}

}  // namespace

// Owned jointly by the node and the installed handler, so a call that starts during destruction
// still finds it and sees `closed`. `host`, `key` and `clock` are set before the handler is
// installed and then only read; the scripts, records and stream list change under `mu`.
struct RelayNode::State {
  std::shared_ptr<host::Host> host;
  crypto::PrivKeyPtr key;
  base::Clock* clock = nullptr;

  mutable std::mutex mu;
  // Raised on every CONNECT, for AwaitConnects.
  mutable base::Signal connected;
  ReserveScript reserve;
  ConnectScript connect;
  // Each reserved peer with the end of its reservation.
  std::unordered_map<peer::ID, base::WallTime> reserved;
  std::vector<pb::HopMessage> connects;
  int hopStreams = 0;
  // Set under `mu` in the same step that empties `live`, so no stream can join the list after the
  // final sweep.
  bool closed = false;
  std::vector<std::shared_ptr<network::Stream>> live;
  base::Event released;
  base::Event closing;
  base::WaitGroup handlers;

  // False once the node is closing: the stream was reset instead.
  bool Track(const std::shared_ptr<network::Stream>& s) {
    std::lock_guard lock(mu);
    if (closed) {
      std::ignore = s->Reset();
      return false;
    }
    live.push_back(s);
    return true;
  }
  // A stream that has ended is not reset again when the node closes.
  void Untrack(const std::shared_ptr<network::Stream>& s) {
    std::lock_guard lock(mu);
    std::erase(live, s);
  }

  void Serve(const std::shared_ptr<network::Stream>& s) {
    {
      std::lock_guard lock(mu);
      if (closed) {
        std::ignore = s->Reset();
        return;
      }
      // Counted under the lock that also guards `closed`: either the destructor's Wait includes
      // this handler, or the stream was reset above.
      handlers.Add(1);
      live.push_back(s);
      ++hopStreams;
    }
    // Runs on every return below; without Done the destructor would wait forever.
    base::ScopeExit done([&] {
      Untrack(s);
      handlers.Done();
    });
    const peer::ID from = s->Conn()->RemotePeer();
    pb::HopMessage req;
    {
      DelimitedReader reader(*s, kMaxMessageSize);
      if (!reader.ReadMsg(req)) {
        std::ignore = s->Reset();
        return;
      }
    }
    switch (req.type()) {
      case pb::HopMessage::RESERVE:
        Reserve(*s, from);
        return;
      case pb::HopMessage::CONNECT:
        Connect(s, req, from);
        return;
      default:
        std::ignore = WriteHopStatus(*s, pb::UNEXPECTED_MESSAGE);
        std::ignore = s->Close();
    }
  }

  void Reserve(network::Stream& s, const peer::ID& from) {
    ReserveScript script;
    {
      std::lock_guard lock(mu);
      // Copied out so that building and signing the reply need no lock; a script set meanwhile
      // applies from the next request.
      script = reserve;
    }
    // Either script ends the request before a reservation is recorded. With `replyType` alone, the
    // reply carries status OK under the scripted type.
    if (script.refuse || script.replyType) {
      std::ignore = WriteHopStatus(s, script.refuse.value_or(pb::OK), std::nullopt,
                                   script.replyType.value_or(pb::HopMessage::STATUS));
      std::ignore = s.Close();
      return;
    }
    const base::WallTime expire = script.expire.value_or(clock->WallNow() + std::chrono::hours(1));
    pb::HopMessage msg;
    msg.set_type(pb::HopMessage::STATUS);
    msg.set_status(pb::OK);
    pb::Reservation* rsvp = msg.mutable_reservation();
    // The wire carries whole seconds while `reserved` keeps the full time, so a reservation can
    // outlast its announced end by less than a second.
    rsvp->set_expire(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(expire.time_since_epoch()).count()));
    if (script.addrs) {
      for (const std::string& a : *script.addrs) rsvp->add_addrs(a);
    } else {
      for (const multiaddr::Multiaddr& a : host->Addrs()) rsvp->add_addrs(AsString(a.Bytes()));
    }
    if (script.voucher) {
      ReservationVoucher voucher;
      // With `voucherSigner` set, the key and the relay ID both come from that signer, so the
      // signature matches the voucher while the ID is the signer's and not the host's.
      const crypto::PrivKeyPtr& signer = script.voucherSigner ? script.voucherSigner : key;
      voucher.Relay = script.voucherSigner ? *peer::IDFromPrivateKey(*signer) : host->ID();
      voucher.Peer = script.voucherPeer.value_or(from);
      voucher.Expiration = expire;
      auto sealed = record::Seal(voucher, *signer);
      auto wire = sealed ? (*sealed)->Marshal() : std::unexpected(sealed.error());
      if (!wire) {
        std::ignore = s.Reset();
        return;
      }
      rsvp->set_voucher(AsString(*wire));
    }
    if (script.limit) *msg.mutable_limit() = *script.limit;
    {
      std::lock_guard lock(mu);
      // Recorded before the reply goes out, so a CONNECT sent right after the answer finds it. A
      // repeated RESERVE replaces the expiry.
      reserved.insert_or_assign(from, expire);
    }
    std::ignore = DelimitedWriter(s).WriteMsg(msg);
    std::ignore = s.Close();
  }

  void Connect(const std::shared_ptr<network::Stream>& s, const pb::HopMessage& req,
               const peer::ID& from) {
    bool hold = false;
    {
      std::lock_guard lock(mu);
      // Stored before any hold or check, so held and refused requests show up in Connects too.
      connects.push_back(req);
      hold = connect.hold;
    }
    connected.Raise();
    // Also waits on `closing`: otherwise a request that is never released would keep the
    // destructor waiting for this handler.
    if (hold) base::Select().OnEvent(released, [] {}).OnEvent(closing, [] {}).Wait();
    // Read after the hold, so that a test may script the answer of a held request.
    ConnectScript script;
    bool known = false;
    auto dest = PeerToPeerInfoV2(req.has_peer() ? &req.peer() : nullptr);
    {
      std::lock_guard lock(mu);
      script = connect;
      auto it = dest ? reserved.find(dest->ID) : reserved.end();
      // Strictly before the end: a reservation expiring at this very moment no longer counts.
      known = it != reserved.end() && clock->WallNow() < it->second;
    }
    if (!dest || script.refuse || script.replyType || !known) {
      // The order settles overlaps: an unusable peer comes before the script, `refuse` before
      // `replyType`, and a missing or expired reservation last.
      pb::Status status = !dest              ? pb::MALFORMED_MESSAGE
                          : script.refuse    ? *script.refuse
                          : script.replyType ? pb::OK
                                             : pb::NO_RESERVATION;
      std::ignore = WriteHopStatus(*s, status, std::nullopt,
                                   script.replyType.value_or(pb::HopMessage::STATUS));
      std::ignore = s->Close();
      return;
    }
    // The source hears OK only after the destination has accepted, so it cannot start sending into
    // a circuit with no far end.
    auto stop = OpenStop(dest->ID, from, script.limit);
    if (!stop) {
      std::ignore = WriteHopStatus(*s, pb::CONNECTION_FAILED);
      std::ignore = s->Close();
      return;
    }
    if (!WriteHopStatus(*s, pb::OK, script.limit)) {
      std::ignore = s->Reset();
      std::ignore = (*stop)->Reset();
      return;
    }
    std::shared_ptr<network::Stream> other = *stop;
    base::ScopeExit untrack([&] { Untrack(other); });
    {
      // One direction runs in a task, the other on this thread. The task is joined at the end of
      // the block, so neither stream is closed while the other direction is still copying.
      base::Task back([&](const base::Context&) { Pipe(*other, *s); },
                      base::TaskOptions{.name = "relay-pipe"});
      Pipe(*s, *other);
    }
    std::ignore = s->Close();
    std::ignore = other->Close();
  }

  // A stop stream to `dest` whose CONNECT for `src` was answered OK.
  base::Result<std::shared_ptr<network::Stream>> OpenStop(const peer::ID& dest, const peer::ID& src,
                                                          const std::optional<pb::Limit>& limit) {
    pb::StopMessage req;
    req.set_type(pb::StopMessage::CONNECT);
    *req.mutable_peer() = PeerInfoToPeerV2({.ID = src, .Addrs = {}});
    if (limit) *req.mutable_limit() = *limit;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
    base::ScopeExit release([&] { cancel(); });
    auto sent = SendStop(ctx, dest, req);
    if (!sent) return std::unexpected(sent.error());
    auto [s, reply] = std::move(*sent);
    // A reply of another type counts as a refusal even if its status reads OK.
    if (reply.type() != pb::StopMessage::STATUS || reply.status() != pb::OK) {
      Untrack(s);
      std::ignore = s->Reset();
      return std::unexpected(base::Error("stop refused"));
    }
    return s;
  }

  // Opens a stop stream to `p`, sends `req` and reads the answer.
  base::Result<std::pair<std::shared_ptr<network::Stream>, pb::StopMessage>> SendStop(
      const base::Context& ctx, const peer::ID& p, const pb::StopMessage& req) {
    // On success the stream is still in `live`, so closing the node can reset it while the caller
    // uses it. A failure after Track has already untracked and reset it.
    auto s = host->NewStream(ctx, p, {std::string(kProtoIDv2Stop)});
    if (!s) return std::unexpected(s.error());
    if (!Track(*s)) return std::unexpected(base::Error("relay closing"));
    auto failed = [&](base::Error err) {
      Untrack(*s);
      std::ignore = (*s)->Reset();
      return std::unexpected(std::move(err));
    };
    if (auto w = DelimitedWriter(**s).WriteMsg(req); !w) return failed(w.error());
    pb::StopMessage reply;
    DelimitedReader reader(**s, kMaxMessageSize);
    if (auto r = reader.ReadMsg(reply); !r) return failed(r.error());
    return std::pair{std::move(*s), std::move(reply)};
  }
};

RelayNode::RelayNode(std::shared_ptr<host::Host> host, crypto::PrivKeyPtr key, base::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->key = std::move(key);
  state_->clock = &clock;
  // Installed last, as a stream may arrive at once and needs the complete state. The handler
  // captures the state and not the node; `clock` is kept by address and must outlive its use.
  state_->host->SetStreamHandler(
      std::string(kProtoIDv2Hop),
      [state = state_](std::shared_ptr<network::Stream> s) { state->Serve(s); });
}

// The order matters: removing the handler and setting `closed` stop new work, `closing` frees held
// CONNECTs, and the resets break off reads and writes in progress, so that Wait can return.
RelayNode::~RelayNode() {
  state_->host->RemoveStreamHandler(std::string(kProtoIDv2Hop));
  std::vector<std::shared_ptr<network::Stream>> live;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Swapped out so that the resets run without the lock, which handlers need in Untrack as they
    // finish.
    live.swap(state_->live);
  }
  state_->closing.Fire();
  for (const auto& s : live) std::ignore = s->Reset();
  state_->handlers.Wait();
}

void RelayNode::SetReserve(ReserveScript script) {
  std::lock_guard lock(state_->mu);
  state_->reserve = std::move(script);
}

// Also decides the answer of a request already held, since Connect reads the script again after
// the hold.
void RelayNode::SetConnect(ConnectScript script) {
  std::lock_guard lock(state_->mu);
  state_->connect = std::move(script);
}

// To script the answer of a held CONNECT, call SetConnect before this.
void RelayNode::Release() { state_->released.Fire(); }

std::vector<pb::HopMessage> RelayNode::Connects() const {
  std::lock_guard lock(state_->mu);
  return state_->connects;
}

// Includes streams whose request could not be read or was of an unexpected type.
int RelayNode::HopStreams() const {
  std::lock_guard lock(state_->mu);
  return state_->hopStreams;
}

bool RelayNode::AwaitConnects(size_t n, base::Duration watchdog) const {
  // The real clock, not the node's, so the watchdog runs out even if a test's clock stands still.
  base::Clock& clock = base::RealClock();
  const base::Time give_up = clock.Now() + watchdog;
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->connects.size() >= n) return true;
    }
    // A wake tells only that some CONNECT arrived, so the count is checked again. The deadline is
    // fixed above, and repeated wakes do not extend it.
    if (!state_->connected.WaitUntil(clock, give_up)) return false;
  }
}

// Sends the given stop request straight to `p`, with no hop request or reservation behind it. The
// reply comes back whatever its status, so a refusal is a value here and not an error.
base::Result<pb::StopMessage> RelayNode::Stop(const base::Context& ctx, const peer::ID& p,
                                              const pb::StopMessage& request) {
  auto sent = state_->SendStop(ctx, p, request);
  if (!sent) return std::unexpected(sent.error());
  state_->Untrack(sent->first);
  std::ignore = sent->first->Close();
  return std::move(sent->second);
}

}  // namespace p2p::circuitv2::testing
