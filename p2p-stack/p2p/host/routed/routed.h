#pragma once

// RoutedHost: a host that asks a peer-routing service for a peer's addresses when the peerstore
// knows none, looks up the relays named in relay addresses, and retries a failed connection once
// with addresses the router newly reports. Every other operation is the wrapped host's.
// Threading: no state beyond its two fields, fixed at Wrap; thread-safe as the wrapped host and
// the router are.

#include <memory>
#include <vector>

#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/routing/query.h"

namespace p2p::routed {

// Any peer-routing service.
using Routing = routing::PeerRouting;

class RoutedHost final : public host::Host {
 public:
  RoutedHost(std::shared_ptr<host::Host> host, std::shared_ptr<Routing> route)
      : host_(std::move(host)), route_(std::move(route)) {}

  std::vector<multiaddr::Multiaddr> Addrs() const override { return host_->Addrs(); }
  base::Result<void> Close() override { return host_->Close(); }
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override {
    return host_->ConnManager();
  }
  // Returns at once for a connected peer (a limited connection counts when the context allows
  // limited use) unless the context forces a direct dial.
  base::Result<void> Connect(const base::Context& ctx, const peer::AddrInfo& pi) override;
  std::shared_ptr<event::Bus> EventBus() const override { return host_->EventBus(); }
  peer::ID ID() const override { return host_->ID(); }
  std::shared_ptr<host::Switch> Mux() const override { return host_->Mux(); }
  std::shared_ptr<network::Network> Network() const override { return host_->Network(); }
  // Connects first, unless the context says not to dial.
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& p,
                                                           const protocol::IDs& protos) override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return host_->Peerstore(); }
  void RemoveStreamHandler(const protocol::ID& proto) override {
    host_->RemoveStreamHandler(proto);
  }
  void SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) override {
    host_->SetStreamHandler(proto, std::move(handler));
  }
  void SetStreamHandlerMatch(const protocol::ID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override {
    host_->SetStreamHandlerMatch(proto, std::move(match), std::move(handler));
  }

 private:
  // The router's addresses for `p`; an answer about another peer is an error.
  [[nodiscard]] base::Result<std::vector<multiaddr::Multiaddr>> findPeerAddrs(
      const base::Context& ctx, const peer::ID& p);
  // Stores the addresses of every relay named in `addrs` that the peerstore has none for.
  void prefetchRelays(const base::Context& ctx, const std::vector<multiaddr::Multiaddr>& addrs);

  const std::shared_ptr<host::Host> host_;
  const std::shared_ptr<Routing> route_;
};

[[nodiscard]] std::shared_ptr<RoutedHost> Wrap(std::shared_ptr<host::Host> h,
                                               std::shared_ptr<Routing> r);

}  // namespace p2p::routed
