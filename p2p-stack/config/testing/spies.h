#pragma once
// Components of a node record for tests of what closes them: each counts its closes; the
// connection manager also runs an optional hook on every close, so a test can see when the node's
// host closed. Threading: closes may come from any thread; set the hook before the node is built.

#include <atomic>
#include <functional>
#include <memory>

#include "p2p-stack/core/connmgr/conn_manager.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"

namespace p2p::config::testing {

// Allows everything, through the null manager. With a connection limit it also answers the
// connection manager's limit check.
class SpyResourceManager final : public network::ResourceManager, public connmgr::GetConnLimiter {
 public:
  explicit SpyResourceManager(int limit) : limit_(limit) {}
  base::Result<void> Close() override;
  int GetConnLimit() const override { return limit_; }
  base::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      network::Direction dir, bool use_fd, const multiaddr::Multiaddr& remote) override {
    return null_.OpenConnection(dir, use_fd, remote);
  }
  base::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(
      const peer::ID& p, network::Direction dir) override {
    return null_.OpenStream(p, dir);
  }
  base::Result<void> ViewPeer(const peer::ID& p, const ViewFunc<network::PeerScope>& fn) override {
    return null_.ViewPeer(p, fn);
  }
  base::Result<void> ViewProtocol(const protocol::ID& proto,
                                  const ViewFunc<network::ProtocolScope>& fn) override {
    return null_.ViewProtocol(proto, fn);
  }
  base::Result<void> ViewService(const std::string& service,
                                 const ViewFunc<network::ServiceScope>& fn) override {
    return null_.ViewService(service, fn);
  }
  base::Result<void> ViewSystem(const ViewFunc<network::ResourceScope>& fn) override {
    return null_.ViewSystem(fn);
  }
  base::Result<void> ViewTransient(const ViewFunc<network::ResourceScope>& fn) override {
    return null_.ViewTransient(fn);
  }

  std::atomic<int> closes = 0;

 private:
  const int limit_;
  network::NullResourceManager null_;
};

// Does nothing but count.
class SpyConnManager final : public connmgr::ConnManager {
 public:
  base::Result<void> CheckLimit(const connmgr::GetConnLimiter&) override { return {}; }
  base::Result<void> Close() override;
  std::optional<connmgr::TagInfo> GetTagInfo(const peer::ID&) override { return std::nullopt; }
  bool IsProtected(const peer::ID&, const std::string&) override { return false; }
  std::shared_ptr<network::Notifiee> Notifee() override {
    return std::make_shared<network::NoopNotifiee>();
  }
  void Protect(const peer::ID&, const std::string&) override {}
  void TagPeer(const peer::ID&, const std::string&, int) override {}
  void TrimOpenConns(const base::Context&) override {}
  bool Unprotect(const peer::ID&, const std::string&) override { return false; }
  void UntagPeer(const peer::ID&, const std::string&) override {}
  void UpsertTag(const peer::ID&, const std::string&, const std::function<int(int)>&) override {}

  std::atomic<int> closes = 0;
  std::function<void()> on_close;
};

// A real in-memory peerstore that counts its closes.
class SpyPeerstore final : public peerstore::testing::ForwardingPeerstore {
 public:
  SpyPeerstore();
  base::Result<void> Close() override;

  std::atomic<int> closes = 0;
};

}  // namespace p2p::config::testing
