#pragma once

// Resource accounting: the scopes a connection, stream, peer, protocol or service reserves
// memory and descriptors in, and the manager that hands them out. NullResourceManager and
// NullScope stand in where no limits are wanted: they refuse nothing and hold no state.
// Threading: implementations are called from many threads at once; the null ones are stateless.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::network {

class ResourceScopeSpan;

class ResourceScope {
 public:
  virtual ~ResourceScope() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<ResourceScopeSpan>> BeginSpan() = 0;
  virtual void ReleaseMemory(int64_t size) = 0;
  // `priority` 0-255: how full the scope may be before the reservation is refused.
  [[nodiscard]] virtual base::Result<void> ReserveMemory(int64_t size, uint8_t priority) = 0;
  [[nodiscard]] virtual ScopeStat Stat() const = 0;
};

using ConnScope = ResourceScope;

class ResourceScopeSpan : public virtual ResourceScope {
 public:
  // Releases everything reserved in the span.
  virtual void Done() = 0;
};

class PeerScope : public virtual ResourceScope {
 public:
  [[nodiscard]] virtual peer::ID Peer() const = 0;
};

class ProtocolScope : public virtual ResourceScope {
 public:
  [[nodiscard]] virtual protocol::ID Protocol() const = 0;
};

class ServiceScope : public virtual ResourceScope {
 public:
  [[nodiscard]] virtual std::string Name() const = 0;
};

class StreamScope : public virtual ResourceScope {
 public:
  [[nodiscard]] virtual base::Result<void> SetService(const std::string& service) = 0;
};

class ConnManagementScope : public virtual ResourceScopeSpan {
 public:
  [[nodiscard]] virtual std::shared_ptr<network::PeerScope> PeerScope() = 0;
  [[nodiscard]] virtual base::Result<void> SetPeer(const peer::ID& peer) = 0;
};

class StreamManagementScope : public virtual ResourceScopeSpan, public virtual StreamScope {
 public:
  [[nodiscard]] virtual std::shared_ptr<network::PeerScope> PeerScope() = 0;
  [[nodiscard]] virtual std::shared_ptr<network::ProtocolScope> ProtocolScope() = 0;
  [[nodiscard]] virtual std::shared_ptr<network::ServiceScope> ServiceScope() = 0;
  [[nodiscard]] virtual base::Result<void> SetProtocol(const protocol::ID& proto) = 0;
};

class ResourceManager {
 public:
  template <typename Scope>
  using ViewFunc = std::function<base::Result<void>(Scope&)>;

  virtual ~ResourceManager() = default;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<ConnManagementScope>> OpenConnection(
      Direction dir, bool use_fd, const multiaddr::Multiaddr& remote) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<StreamManagementScope>> OpenStream(
      const peer::ID& peer, Direction dir) = 0;
  [[nodiscard]] virtual base::Result<void> ViewPeer(const peer::ID& peer,
                                                    const ViewFunc<PeerScope>& fn) = 0;
  [[nodiscard]] virtual base::Result<void> ViewProtocol(const protocol::ID& proto,
                                                        const ViewFunc<ProtocolScope>& fn) = 0;
  [[nodiscard]] virtual base::Result<void> ViewService(const std::string& service,
                                                       const ViewFunc<ServiceScope>& fn) = 0;
  [[nodiscard]] virtual base::Result<void> ViewSystem(const ViewFunc<ResourceScope>& fn) = 0;
  [[nodiscard]] virtual base::Result<void> ViewTransient(const ViewFunc<ResourceScope>& fn) = 0;
};

// Every kind of scope at once, refusing nothing: reservations and setters succeed, Stat is all
// zeros, names are empty and every sub-scope or span is the shared null scope itself.
class NullScope final : public ConnManagementScope,
                        public StreamManagementScope,
                        public network::PeerScope,
                        public network::ProtocolScope,
                        public network::ServiceScope {
 public:
  // The one shared value.
  [[nodiscard]] static std::shared_ptr<NullScope> Get();

  base::Result<std::shared_ptr<ResourceScopeSpan>> BeginSpan() override;
  void Done() override {}
  peer::ID Peer() const override { return {}; }
  protocol::ID Protocol() const override { return {}; }
  std::string Name() const override { return {}; }
  std::shared_ptr<network::PeerScope> PeerScope() override { return Get(); }
  std::shared_ptr<network::ProtocolScope> ProtocolScope() override { return Get(); }
  std::shared_ptr<network::ServiceScope> ServiceScope() override { return Get(); }
  void ReleaseMemory(int64_t /*size*/) override {}
  base::Result<void> ReserveMemory(int64_t /*size*/, uint8_t /*priority*/) override { return {}; }
  base::Result<void> SetPeer(const peer::ID& /*peer*/) override { return {}; }
  base::Result<void> SetProtocol(const protocol::ID& /*proto*/) override { return {}; }
  base::Result<void> SetService(const std::string& /*service*/) override { return {}; }
  ScopeStat Stat() const override { return {}; }
};

// Opens the null scope for everything and runs view functions on it, returning their result.
class NullResourceManager final : public ResourceManager {
 public:
  base::Result<void> Close() override { return {}; }
  base::Result<std::shared_ptr<ConnManagementScope>> OpenConnection(
      Direction dir, bool use_fd, const multiaddr::Multiaddr& remote) override;
  base::Result<std::shared_ptr<StreamManagementScope>> OpenStream(const peer::ID& peer,
                                                                  Direction dir) override;
  base::Result<void> ViewPeer(const peer::ID& peer, const ViewFunc<PeerScope>& fn) override;
  base::Result<void> ViewProtocol(const protocol::ID& proto,
                                  const ViewFunc<ProtocolScope>& fn) override;
  base::Result<void> ViewService(const std::string& service,
                                 const ViewFunc<ServiceScope>& fn) override;
  base::Result<void> ViewSystem(const ViewFunc<ResourceScope>& fn) override;
  base::Result<void> ViewTransient(const ViewFunc<ResourceScope>& fn) override;
};

}  // namespace p2p::network
