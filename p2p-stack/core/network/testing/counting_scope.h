#pragma once

// A connection and stream scope for tests of what reserves resources and ends scopes: it counts
// Done calls and the memory held, refuses reservations above a limit, and attaches a stream to a
// service as a resource manager would, refusing when no protocol is set, when a service is
// already set, or when told to. Thread-safe.

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "p2p-stack/core/network/resource_manager.h"

namespace p2p::network::testing {

class CountingScope final : public ConnManagementScope, public StreamManagementScope {
 public:
  base::Result<std::shared_ptr<ResourceScopeSpan>> BeginSpan() override;
  void Done() override { ++done; }
  void ReleaseMemory(int64_t size) override { reserved -= size; }
  // ErrResourceLimitExceeded when `reserved` would pass `limit`.
  base::Result<void> ReserveMemory(int64_t size, uint8_t priority) override;
  ScopeStat Stat() const override { return {.Memory = reserved.load()}; }
  std::shared_ptr<network::PeerScope> PeerScope() override { return nullptr; }
  std::shared_ptr<network::ProtocolScope> ProtocolScope() override { return nullptr; }
  std::shared_ptr<network::ServiceScope> ServiceScope() override { return nullptr; }
  base::Result<void> SetPeer(const peer::ID& /*p*/) override { return {}; }
  base::Result<void> SetProtocol(const protocol::ID& proto) override;
  // "stream scope not attached to a protocol" before SetProtocol, "stream scope already attached
  // to a service" after a successful SetService, ErrResourceLimitExceeded when refuse_service.
  base::Result<void> SetService(const std::string& service) override;

  [[nodiscard]] std::optional<std::string> Service() const;

  std::atomic<int> done = 0;
  std::atomic<int64_t> reserved = 0;
  std::atomic<int64_t> limit = std::numeric_limits<int64_t>::max();
  std::atomic<bool> refuse_service = false;

 private:
  mutable std::mutex mu_;
  std::optional<protocol::ID> protocol_;
  std::optional<std::string> service_;
};

}  // namespace p2p::network::testing
