/*
 * Dials a peer through a relay and returns an upgraded connection. Client::Dial opens a resource
 * scope, gets the raw circuit from dial and passes both to the upgrader. In dial the address is
 * split at its circuit component, and one task per target peer goes on through dialPeer, which
 * opens the hop stream, to connect, which sends CONNECT and turns an OK status into a Conn. Tasks
 * dialling the same peer meanwhile wait on a completion in activeDials_, the map that mx_ guards.
 */
#include <mutex>

#include <fmt/format.h>

#include "base/select.h"
#include "base/sync.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/circuit_conn.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/log.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/circuitv2/pbconv.h"
#include "p2p-stack/p2p/protocol/circuitv2/proto.h"

namespace p2p::client {
namespace {

namespace pb = ::circuit::pb;

// Bounds only the opening of the stream to the relay; the message exchange on it runs under
// kConnectTimeout.
constexpr base::Duration kHopStreamTimeout = base::seconds(5);
// One deadline for writing CONNECT and reading the answer together. It is the longer one because
// the relay has to reach the target before it can answer OK.
constexpr base::Duration kConnectTimeout = base::seconds(60);
// Room for one relay message while it is read, at the priority that is always granted.
constexpr int64_t kMessageMemory = 4096;
constexpr uint8_t kMessagePriority = 255;

// Marks a failure as the relay's own answer by carrying relayError. A waiting task in dial tests
// for that type to decide whether trying the same relay again is worthwhile, so stream and memory
// errors must go without it.
base::Error RelayError(std::string message) {
  return base::Error(relayError{}, std::move(message));
}

}  // namespace

base::Result<std::shared_ptr<network::CapableConn>> Client::Dial(const base::Context& ctx,
                                                                 const multiaddr::Multiaddr& addr,
                                                                 const peer::ID& p) {
  // Without a resource manager the null scope stays in place, so the calls on `scope` below need
  // no test.
  std::shared_ptr<network::ResourceManager> rcmgr = host_->Network()->ResourceManager();
  std::shared_ptr<network::ConnManagementScope> scope = network::NullScope::Get();
  if (rcmgr) {
    auto opened = rcmgr->OpenConnection(network::Direction::DirOutbound, false, addr);
    if (!opened) return std::unexpected(opened.error());
    scope = std::move(*opened);
  }
  // Until the upgrader takes the scope, each error return has to end it with Done, or the
  // connection would stay counted against the limits.
  if (auto r = scope->SetPeer(p); !r) {
    scope->Done();
    return std::unexpected(r.error());
  }
  auto conn = dial(ctx, addr, p);
  if (!conn) {
    scope->Done();
    return std::unexpected(conn.error());
  }
  (*conn)->TagHop();
  // A failed upgrade closes the raw connection, which takes the tag back, and ends the scope.
  auto upgraded =
      upgrader_->Upgrade(ctx, *this, *conn, network::Direction::DirOutbound, p, std::move(scope));
  if (!upgraded) return std::unexpected(upgraded.error());
  return std::make_shared<circuitConn>(std::move(*upgraded));
}

base::Result<std::shared_ptr<Conn>> Client::dial(const base::Context& ctx,
                                                 const multiaddr::Multiaddr& addr,
                                                 const peer::ID& p) {
  std::span<const multiaddr::Component> parts = addr.Components();
  size_t circuit = 0;
  while (circuit < parts.size() && parts[circuit].Code() != multiaddr::kP2PCircuit) ++circuit;
  if (circuit == parts.size()) {
    return std::unexpected(base::Error(fmt::format("{} is not a relay address", addr.String())));
  }
  if (circuit == 0) {
    return std::unexpected(base::Error(
        fmt::format("can't dial a p2p-circuit without specifying a relay: {}", addr.String())));
  }
  const multiaddr::Multiaddr relay_addr(
      std::vector<multiaddr::Component>(parts.begin(), parts.begin() + circuit));
  // The target's identity is the caller's `p`; an ID behind the circuit component is passed on as
  // part of an address and not compared with it here.
  peer::AddrInfo dest{.ID = p, .Addrs = {}};
  if (circuit + 1 < parts.size()) {
    dest.Addrs.emplace_back(
        std::vector<multiaddr::Component>(parts.begin() + circuit + 1, parts.end()));
  }
  auto relay = peer::AddrInfoFromP2pAddr(relay_addr);
  if (!relay) {
    return std::unexpected(
        base::Errorf("error parsing relay multiaddr '{}': {}", relay_addr.String(), relay.error()));
  }

  // Dials are keyed by target, whatever the relay. The task that inserts the entry dials; the
  // others wait without holding mx_ and then decide anew. If A fails to reach T through R1 while B
  // waits to use R2, B loops, finds the entry gone and inserts its own.
  std::shared_ptr<completion> mine;
  while (!mine) {
    std::shared_ptr<completion> other;
    {
      std::lock_guard lock(mx_);
      auto [it, added] = activeDials_.try_emplace(p, nullptr);
      if (added) {
        it->second = std::make_shared<completion>();
        it->second->relay = relay->ID;
        mine = it->second;
        break;
      }
      other = it->second;
      ++other->waiters;
    }
    bool ended = false;
    base::Select().OnEvent(other->ch, [&] { ended = true; }).OnDone(ctx, [] {}).Wait();
    {
      std::lock_guard lock(mx_);
      --other->waiters;
    }
    if (!ended) return std::unexpected(ctx.Cause());
    // The connection goes only to the task that dialled, so a waiter learns of that success
    // through an error.
    if (!other->err) return std::unexpected(base::Error("concurrent active dial succeeded"));
    if (other->relay == relay->ID && other->err->IsA<relayError>()) {
      return std::unexpected(base::Error(
          "concurrent active dial through the same relay failed with a protocol error"));
    }
  }

  // Nothing may return between registering `mine` and the block below, or waiters for `p` would
  // hang until their own contexts end. A woken waiter must take mx_ before it reads the outcome,
  // so it finds `err` settled and the entry erased.
  auto conn = dialPeer(ctx, *relay, dest);
  {
    std::lock_guard lock(mx_);
    if (!conn) mine->err = conn.error();
    activeDials_.erase(p);
    mine->ch.Fire();
  }
  return conn;
}

base::Result<std::shared_ptr<Conn>> Client::dialPeer(const base::Context& ctx,
                                                     const peer::AddrInfo& relay,
                                                     const peer::AddrInfo& dest) {
  kLog.Debugf("dialing peer {} through relay {}", dest.ID.String(), relay.ID.String());
  if (!relay.Addrs.empty()) {
    host_->Peerstore()->AddAddrs(relay.ID, relay.Addrs, peerstore::kTempAddrTTL);
  }
  // `connect` takes no context, so neither this timeout nor the caller's cancellation reaches the
  // exchange; the stream's deadline bounds it instead.
  auto [open_ctx, cancel] = base::WithTimeout(ctx, kHopStreamTimeout);
  base::ScopeExit release([&] { cancel(); });
  auto s = host_->NewStream(open_ctx, relay.ID, {std::string(circuitv2::kProtoIDv2Hop)});
  if (!s) return std::unexpected(base::Errorf("error opening hop stream to relay: {}", s.error()));
  return connect(std::move(*s), dest);
}

// Takes over the stream: each failure resets it, and success hands it to the Conn.
base::Result<std::shared_ptr<Conn>> Client::connect(std::shared_ptr<network::Stream> s,
                                                    const peer::AddrInfo& dest) {
  std::shared_ptr<network::StreamScope> scope = s->Scope();
  if (scope) {
    if (auto r = scope->ReserveMemory(kMessageMemory, kMessagePriority); !r) {
      std::ignore = s->Reset();
      return std::unexpected(r.error());
    }
  }
  // The reservation covers the handshake only. `scope` is a reference of its own because `s` has
  // been moved away by the time this runs on success.
  base::ScopeExit release([&] {
    if (scope) scope->ReleaseMemory(kMessageMemory);
  });

  pb::HopMessage msg;
  msg.set_type(pb::HopMessage::CONNECT);
  *msg.mutable_peer() = circuitv2::PeerInfoToPeerV2(dest);
  std::ignore = s->SetDeadline(base::RealClock().Now() + kConnectTimeout);
  if (auto w = circuitv2::DelimitedWriter(*s).WriteMsg(msg); !w) {
    std::ignore = s->Reset();
    return std::unexpected(w.error());
  }
  msg.Clear();
  {
    // The reader takes the length byte by byte and then exactly the body, so circuit bytes that
    // follow the reply stay in the stream for the Conn. The block ends the reader's hold on its
    // pooled buffer.
    circuitv2::DelimitedReader reader(*s, circuitv2::kMaxMessageSize);
    if (auto r = reader.ReadMsg(msg); !r) {
      std::ignore = s->Reset();
      return std::unexpected(r.error());
    }
  }
  // Left in place, the deadline would cut off the finished circuit 60 seconds after the request.
  std::ignore = s->SetDeadline(std::nullopt);
  if (msg.type() != pb::HopMessage::STATUS) {
    std::ignore = s->Reset();
    return std::unexpected(RelayError(fmt::format(
        "unexpected relay response; not a status message ({})", static_cast<int>(msg.type()))));
  }
  if (msg.status() != pb::OK) {
    std::ignore = s->Reset();
    return std::unexpected(
        RelayError(fmt::format("error opening relay circuit: {} ({})",
                               pb::Status_Name(msg.status()), static_cast<int>(msg.status()))));
  }
  return std::make_shared<Conn>(std::move(s), dest,
                                StatFromLimit(msg.has_limit() ? &msg.limit() : nullptr),
                                weak_from_this());
}

}  // namespace p2p::client
