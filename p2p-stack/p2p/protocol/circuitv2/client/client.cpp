/*
 * Installs a relay client on a host and runs its listening side, along with the per-relay circuit
 * counts. An accept call passes from circuitListener through the upgraded listener and
 * weakListener to Client::Accept, which takes circuits from incoming_. Cancelling ctx_ is what
 * ends that wait. The stop handler and weakListener hold the client weakly, so neither keeps it
 * alive between calls.
 */
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"

#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/log.h"
#include "p2p-stack/p2p/protocol/circuitv2/proto.h"

namespace p2p::client {
namespace {

// The upgraded listener under the circuit address: the upgrader derives a listener's address
// from its socket address, which a relayed endpoint does not have.
class circuitListener final : public network::Listener {
 public:
  explicit circuitListener(std::shared_ptr<network::Listener> upgraded)
      : upgraded_(std::move(upgraded)) {}
  base::Result<std::shared_ptr<network::CapableConn>> Accept() override {
    return upgraded_->Accept();
  }
  network::NetAddr Addr() const override { return upgraded_->Addr(); }
  base::Result<void> Close() override { return upgraded_->Close(); }
  multiaddr::Multiaddr Multiaddr() const override { return CircuitAddr(); }

 private:
  const std::shared_ptr<network::Listener> upgraded_;
};

// The client as the upgrader's raw listener, held weakly: the swarm may keep an ended accept
// task, and with it this listener, for as long as the swarm lives, and the client holds the host
// that holds the swarm.
class weakListener final : public network::RawListener {
 public:
  explicit weakListener(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  base::Result<std::shared_ptr<network::RawConn>> Accept() override {
    // The lock holds the client for the whole call, so it cannot be destroyed while Accept waits
    // on its members. Close ends such a wait, after which this reference is dropped.
    std::shared_ptr<Client> c = client_.lock();
    if (!c) return std::unexpected(network::ErrListenerClosed);
    return c->Accept();
  }
  network::NetAddr Addr() const override { return NetAddr("any", "any"); }
  base::Result<void> Close() override {
    if (std::shared_ptr<Client> c = client_.lock()) return c->Close();
    return {};
  }

 private:
  const std::weak_ptr<Client> client_;
};

}  // namespace

// opts.clock is dereferenced here and kept as a reference, so it must be non-null and outlive the
// client.
Client::Client(std::shared_ptr<host::Host> h, std::shared_ptr<network::Upgrader> upgrader,
               Options opts)
    : host_(std::move(h)), upgrader_(std::move(upgrader)), clock_(*opts.clock) {}

Client::~Client() { ctx_.second(); }

std::shared_ptr<Client> New(std::shared_ptr<host::Host> h,
                            std::shared_ptr<network::Upgrader> upgrader, Options opts) {
  // The constructor is private, so std::make_shared could not reach it; this friend calls new
  // directly. The shared_ptr must own the object before Start or Listen calls weak_from_this.
  return std::shared_ptr<Client>(new Client(std::move(h), std::move(upgrader), opts));
}

base::Result<std::shared_ptr<Client>> AddTransport(std::shared_ptr<host::Host> h,
                                                   std::shared_ptr<network::Upgrader> upgrader,
                                                   Options opts) {
  // Read before h is moved into New below, which leaves h empty.
  std::shared_ptr<network::Network> n = h->Network();
  auto tn = std::dynamic_pointer_cast<network::TransportNetwork>(n);
  // A null network fails the cast too, hence the "<nil>" branch in the message.
  if (!tn) {
    return std::unexpected(
        base::Error(fmt::format("{} is not a transport network", n ? typeid(*n).name() : "<nil>")));
  }
  std::shared_ptr<Client> c = New(std::move(h), std::move(upgrader), opts);
  if (auto r = tn->AddTransport(c); !r) {
    return std::unexpected(base::Errorf("error adding circuit transport: {}", r.error()));
  }
  const multiaddr::Multiaddr addr = CircuitAddr();
  if (auto r = tn->Listen(std::span(&addr, 1)); !r) {
    return std::unexpected(base::Errorf("error listening to circuit addr: {}", r.error()));
  }
  // Comes last, so the stop handler takes no circuits until the transport and its listener are in
  // place.
  c->Start();
  return c;
}

void Client::Start() {
  // A strong pointer here would form a cycle: the client owns the host, and the host keeps this
  // handler. Streams that arrive after the client is gone are reset.
  std::weak_ptr<Client> weak = weak_from_this();
  host_->SetStreamHandler(std::string(circuitv2::kProtoIDv2Stop),
                          [weak](std::shared_ptr<network::Stream> s) {
                            if (std::shared_ptr<Client> c = weak.lock()) {
                              c->handleStreamV2(std::move(s));
                            } else {
                              std::ignore = s->Reset();
                            }
                          });
}

base::Result<void> Client::Close() {
  // Wakes an Accept blocked in Pop, which then reports the listener as closed.
  ctx_.second();
  host_->RemoveStreamHandler(std::string(circuitv2::kProtoIDv2Stop));
  return {};
}

multiaddr::Multiaddr Client::Multiaddr() const { return CircuitAddr(); }

bool Client::CanDial(const multiaddr::Multiaddr& addr) const {
  return addr.HasProtocol(multiaddr::kP2PCircuit);
}

std::vector<int> Client::Protocols() const { return {multiaddr::kP2PCircuit}; }

base::Result<std::shared_ptr<network::Listener>> Client::Listen(const multiaddr::Multiaddr& addr) {
  if (auto found = addr.ValueForProtocol(multiaddr::kP2PCircuit); !found) {
    return std::unexpected(found.error());
  }
  // Two wrappers surround the upgrader's listener: weakListener below feeds it raw circuits, and
  // circuitListener above replaces the address it reports.
  return std::make_shared<circuitListener>(
      upgrader_->UpgradeListener(*this, std::make_shared<weakListener>(weak_from_this())));
}

base::Result<std::shared_ptr<network::RawConn>> Client::Accept() {
  while (true) {
    base::Result<accept> next = incoming_.Pop(ctx_.first);
    if (!next) return std::unexpected(network::ErrListenerClosed);
    // A circuit whose reply cannot be written is reset and skipped, so one broken relay stream
    // does not surface as a listener error. TagHop runs only after a successful reply, so a
    // skipped circuit is not tagged here.
    if (auto r = next->writeResponse(); !r) {
      kLog.Debugf("error writing relay response: {}", r.error().Message());
      std::ignore = next->conn->Stream().Reset();
      continue;
    }
    kLog.Debugf("accepted relay connection from {} through {}", next->conn->Remote().ID.String(),
                next->conn->RemoteMultiaddr());
    next->conn->TagHop();
    return next->conn;
  }
}

void Client::tagHop(const peer::ID& relay) {
  std::lock_guard lock(mx_);
  // operator[] starts a new relay at 0, so only the first circuit sets the tag. With two circuits
  // the count goes 1, 2, then 1, 0 on release, and the tag goes at 0. Tagging under mx_ keeps tag
  // and count in step when circuits start and end concurrently.
  if (++hopCount_[relay] == 1) host_->ConnManager()->TagPeer(relay, kHopTagName, kHopTagValue);
}

void Client::untagHop(const peer::ID& relay) {
  std::lock_guard lock(mx_);
  auto it = hopCount_.find(relay);
  // An unknown relay is ignored, so a surplus call cannot drive a count below zero.
  if (it == hopCount_.end()) return;
  if (--it->second == 0) {
    // Erasing at zero keeps the map to relays in use and makes the next tagHop start from 1 and
    // tag again.
    hopCount_.erase(it);
    host_->ConnManager()->UntagPeer(relay, kHopTagName);
  }
}

// Returns 0 both when no dial to p is active and when one is active with nobody waiting on it.
int Client::dialWaiters(const peer::ID& p) const {
  std::lock_guard lock(mx_);
  auto it = activeDials_.find(p);
  return it == activeDials_.end() ? 0 : it->second->waiters;
}

}  // namespace p2p::client
