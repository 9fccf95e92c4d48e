#pragma once

// A resource manager for tests of what opens and ends connection scopes: it counts the inbound
// connections it was asked to scope, can refuse them, and keeps every scope it handed out so a
// test can check that each one was ended. Thread-safe.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/testing/counting_scope.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::tcpreuse::testing {

class CountingResourceManager final : public network::ResourceManager {
 public:
  base::Result<void> Close() override { return {}; }
  // ErrResourceLimitExceeded while `refuse` is set; a refusal is counted too.
  base::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      network::Direction dir, bool use_fd, const multiaddr::Multiaddr& remote) override;
  base::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(
      const peer::ID& p, network::Direction dir) override;
  base::Result<void> ViewPeer(const peer::ID& p, const ViewFunc<network::PeerScope>& fn) override;
  base::Result<void> ViewProtocol(const protocol::ID& proto,
                                  const ViewFunc<network::ProtocolScope>& fn) override;
  base::Result<void> ViewService(const std::string& service,
                                 const ViewFunc<network::ServiceScope>& fn) override;
  base::Result<void> ViewSystem(const ViewFunc<network::ResourceScope>& fn) override;
  base::Result<void> ViewTransient(const ViewFunc<network::ResourceScope>& fn) override;

  // Calls of OpenConnection, refused ones included.
  [[nodiscard]] int Asked() const { return asked_.load(); }
  // Scopes handed out, and how many of them were ended at least once.
  [[nodiscard]] int Opened() const;
  [[nodiscard]] int Ended() const;

  std::atomic<bool> refuse = false;

 private:
  std::atomic<int> asked_ = 0;
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<network::testing::CountingScope>> scopes_;
};

// Refuses incoming connections while `refuse` is set and counts what it was asked; allows
// everything else.
class AcceptGater final : public network::ConnectionGater {
 public:
  bool InterceptAccept(const network::ConnMultiaddrs& addrs) override;
  bool InterceptAddrDial(const peer::ID&, const multiaddr::Multiaddr&) override { return true; }
  bool InterceptPeerDial(const peer::ID&) override { return true; }
  bool InterceptSecured(network::Direction, const peer::ID&,
                        const network::ConnMultiaddrs&) override {
    return true;
  }
  std::pair<bool, DisconnectReason> InterceptUpgraded(
      const std::shared_ptr<network::Conn>&) override {
    return {true, 0};
  }

  std::atomic<bool> refuse = false;
  std::atomic<int> asked = 0;
};

}  // namespace p2p::tcpreuse::testing
