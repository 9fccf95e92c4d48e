#pragma once
// The node as its owner holds it: every host operation forwards to the node's host; Close stops
// the node's graph, then closes the host once. A plain node is a closableBasicHost, a node with a
// peer router a closableRoutedHost.

#include <memory>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/graph/graph.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/routed/routed.h"

namespace p2p::config {

// What both closable hosts share: the forwarding and the teardown.
class closableHost : public host::Host {
 public:
  ~closableHost() override;

  std::vector<multiaddr::Multiaddr> Addrs() const override { return host_->Addrs(); }
  // Stops the graph (auto-relay, swarm, QUIC socket manager), then closes the host and returns
  // what that close returned. Later calls do nothing and return the same.
  base::Result<void> Close() override { return closeNode(); }
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override {
    return host_->ConnManager();
  }
  base::Result<void> Connect(const base::Context& ctx, const peer::AddrInfo& info) override {
    return host_->Connect(ctx, info);
  }
  std::shared_ptr<event::Bus> EventBus() const override { return host_->EventBus(); }
  peer::ID ID() const override { return host_->ID(); }
  std::shared_ptr<host::Switch> Mux() const override { return host_->Mux(); }
  std::shared_ptr<network::Network> Network() const override { return host_->Network(); }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& p,
                                                           const protocol::IDs& protos) override {
    return host_->NewStream(ctx, p, protos);
  }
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

 protected:
  // Each of `dialer_watchers` ends once the host's AutoNAT services have closed their dialer;
  // Close joins them.
  closableHost(std::unique_ptr<graph::App> app, std::shared_ptr<host::Host> h,
               std::vector<std::unique_ptr<base::Task>> dialer_watchers);
  base::Result<void> closeNode();

 private:
  const std::unique_ptr<graph::App> app_;
  const std::shared_ptr<host::Host> host_;
  std::vector<std::unique_ptr<base::Task>> dialerWatchers_;
  std::once_flag closeOnce_;
  base::Result<void> closed_;
};

class closableBasicHost final : public closableHost {
 public:
  closableBasicHost(std::unique_ptr<graph::App> app, std::shared_ptr<basic::BasicHost> h,
                    std::vector<std::unique_ptr<base::Task>> dialer_watchers)
      : closableHost(std::move(app), h, std::move(dialer_watchers)), basic_(std::move(h)) {}

  [[nodiscard]] const std::shared_ptr<basic::BasicHost>& BasicHost() const { return basic_; }
  // Always succeeds.
  base::Result<void> Close() override {
    (void)closeNode();
    return {};
  }

 private:
  const std::shared_ptr<basic::BasicHost> basic_;
};

class closableRoutedHost final : public closableHost {
 public:
  closableRoutedHost(std::unique_ptr<graph::App> app, std::shared_ptr<routed::RoutedHost> h,
                     std::vector<std::unique_ptr<base::Task>> dialer_watchers)
      : closableHost(std::move(app), h, std::move(dialer_watchers)), routed_(std::move(h)) {}

  [[nodiscard]] const std::shared_ptr<routed::RoutedHost>& RoutedHost() const { return routed_; }

 private:
  const std::shared_ptr<routed::RoutedHost> routed_;
};

}  // namespace p2p::config
