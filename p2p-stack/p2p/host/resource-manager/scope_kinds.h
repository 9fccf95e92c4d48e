#pragma once

// The scope kinds the manager hands out, each wrapping one resourceScope: service, protocol and
// peer scopes live in the manager's tables; connection and stream scopes belong to the caller
// that opened them, who ends them with Done. See rcmgr.h for the lock order.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/resource-manager/ip_prefix.h"
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"
#include "p2p-stack/p2p/host/resource-manager/scope.h"

namespace p2p::resource_manager {

class resourceManager;

// A service or protocol scope's per-peer sub-scopes, guarded by the owning scope's lock.
class peerSubScopes {
 public:
  // Finds or makes the sub-scope of `p` (limit from `limit`, no edges) with one reference for
  // the caller. The caller holds the owning scope's lock.
  std::shared_ptr<resourceScope> get(const resourceScope& owner, const peer::ID& p,
                                     const std::function<std::shared_ptr<const Limit>()>& limit,
                                     const std::shared_ptr<TraceEvents>& trace,
                                     const metrics& metrics);
  // Ends and forgets the sub-scope of every peer in `peers`.
  void remove(const std::vector<peer::ID>& peers);

 private:
  std::map<peer::ID, std::shared_ptr<resourceScope>> peers_;
};

class serviceScope final : public resourceScope, public network::ServiceScope {
 public:
  serviceScope(const std::string& service, std::shared_ptr<const Limiter> limits,
               std::shared_ptr<resourceScope> system, std::shared_ptr<TraceEvents> trace,
               metrics metrics);
  std::string Name() const override { return service_; }
  [[nodiscard]] std::shared_ptr<resourceScope> getPeerScope(const peer::ID& p);
  void removePeers(const std::vector<peer::ID>& peers);

 private:
  const std::string service_;
  const std::shared_ptr<const Limiter> limits_;
  peerSubScopes peers_;
};

class protocolScope final : public resourceScope, public network::ProtocolScope {
 public:
  protocolScope(const protocol::ID& proto, std::weak_ptr<resourceManager> rcmgr,
                std::shared_ptr<const Limiter> limits, std::shared_ptr<resourceScope> system,
                std::shared_ptr<TraceEvents> trace, metrics metrics);
  protocol::ID Protocol() const override { return proto_; }
  [[nodiscard]] std::shared_ptr<resourceScope> getPeerScope(const peer::ID& p);
  void removePeers(const std::vector<peer::ID>& peers);
  // Marks the protocol sticky first, so that the scope is never collected.
  void SetLimit(std::shared_ptr<const resource_manager::Limit> limit) override;

 private:
  const protocol::ID proto_;
  const std::weak_ptr<resourceManager> rcmgr_;
  const std::shared_ptr<const Limiter> limits_;
  peerSubScopes peers_;
};

class peerScope final : public resourceScope, public network::PeerScope {
 public:
  peerScope(const peer::ID& p, std::weak_ptr<resourceManager> rcmgr,
            std::shared_ptr<const resource_manager::Limit> limit,
            std::shared_ptr<resourceScope> system, std::shared_ptr<TraceEvents> trace,
            metrics metrics);
  peer::ID Peer() const override { return peer_; }
  void SetLimit(std::shared_ptr<const resource_manager::Limit> limit) override;

 private:
  const peer::ID peer_;
  const std::weak_ptr<resourceManager> rcmgr_;
};

class connectionScope final : public resourceScope, public network::ConnManagementScope {
 public:
  struct Params {
    network::Direction dir;
    bool usefd;
    bool isAllowlisted;
    multiaddr::Multiaddr endpoint;
    std::optional<IPAddr> ip;
  };
  connectionScope(const Params& params, std::shared_ptr<resourceManager> rcmgr, int64_t id,
                  Edges edges);

  std::shared_ptr<network::PeerScope> PeerScope() override;
  base::Result<void> SetPeer(const peer::ID& p) override;
  // Also uncounts the remote IP at the per-subnet limiter.
  void Done() override;

 private:
  [[nodiscard]] base::Result<void> transferAllowedToStandard();

  const network::Direction dir_;
  const bool usefd_;
  bool isAllowlisted_;
  const std::shared_ptr<resourceManager> rcmgr_;
  std::shared_ptr<peerScope> peer_;
  const multiaddr::Multiaddr endpoint_;
  const std::optional<IPAddr> ip_;
};

class streamScope final : public resourceScope, public network::StreamManagementScope {
 public:
  streamScope(network::Direction dir, std::shared_ptr<resourceManager> rcmgr,
              std::shared_ptr<peerScope> peer, int64_t id);

  std::shared_ptr<network::PeerScope> PeerScope() override;
  std::shared_ptr<network::ProtocolScope> ProtocolScope() override;
  std::shared_ptr<network::ServiceScope> ServiceScope() override;
  base::Result<void> SetProtocol(const protocol::ID& proto) override;
  base::Result<void> SetService(const std::string& svc) override;

 private:
  const network::Direction dir_;
  const std::shared_ptr<resourceManager> rcmgr_;
  const std::shared_ptr<peerScope> peer_;
  std::shared_ptr<serviceScope> svc_;
  std::shared_ptr<protocolScope> proto_;
  std::shared_ptr<resourceScope> peerProtoScope_;
  std::shared_ptr<resourceScope> peerSvcScope_;
};

}  // namespace p2p::resource_manager
