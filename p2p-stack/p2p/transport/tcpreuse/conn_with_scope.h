#pragma once

// An accepted connection together with the resource scope the shared listener opened for it.
// The connection is also that scope (every scope operation goes to it): that is how the
// upgrader's listener tells a connection that already carries a scope from one it must gate and
// scope itself.
// Threading: as the connection and the scope under it.

#include <memory>

#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/tcp_conn.h"

namespace p2p::tcpreuse {

class connWithScope final : public network::ManetTCPConnForwarder,
                            public network::ConnManagementScope {
 public:
  connWithScope(std::shared_ptr<network::ManetTCPConnInterface> conn,
                std::shared_ptr<network::ConnManagementScope> scope)
      : ManetTCPConnForwarder(std::move(conn)), scope_(std::move(scope)) {}

  // Ends the scope, then closes the connection.
  base::Result<void> Close() override;
  [[nodiscard]] std::shared_ptr<network::ConnManagementScope> Scope() const { return scope_; }

  base::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
    return scope_->BeginSpan();
  }
  void Done() override { scope_->Done(); }
  std::shared_ptr<network::PeerScope> PeerScope() override { return scope_->PeerScope(); }
  void ReleaseMemory(int64_t size) override { scope_->ReleaseMemory(size); }
  base::Result<void> ReserveMemory(int64_t size, uint8_t priority) override {
    return scope_->ReserveMemory(size, priority);
  }
  base::Result<void> SetPeer(const peer::ID& p) override { return scope_->SetPeer(p); }
  network::ScopeStat Stat() const override { return scope_->Stat(); }

 private:
  const std::shared_ptr<network::ConnManagementScope> scope_;
};

}  // namespace p2p::tcpreuse
