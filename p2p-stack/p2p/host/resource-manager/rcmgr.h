#pragma once

// The resource manager: a hierarchy of limited scopes (system, transient, services, protocols,
// peers, connections, streams) that refuses a connection, stream or memory reservation pushing
// any of them over its limit. Unused protocol and peer scopes are collected every 60 s.
// Threading: every operation runs on the caller's thread; the collection task is the manager's
// only thread. Locks go from the specific to the general: a connection or stream scope's lock,
// then the manager's `mx` (get-or-create), then a table scope's lock, then its edges'. No
// connection or stream scope is locked while `mx` is held.
// Ownership: shared; connection and stream scopes keep the manager alive as long as they live.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/connmgr/conn_manager.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/p2p/host/resource-manager/allowlist.h"
#include "p2p-stack/p2p/host/resource-manager/conn_limiter.h"
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"
#include "p2p-stack/p2p/host/resource-manager/metrics_reporter.h"
#include "p2p-stack/p2p/host/resource-manager/scope_kinds.h"
#include "p2p-stack/p2p/host/resource-manager/trace_events.h"

namespace p2p::resource_manager {

struct ResourceManagerStat {
  network::ScopeStat System;
  network::ScopeStat Transient;
  std::map<std::string, network::ScopeStat> Services;
  std::map<protocol::ID, network::ScopeStat> Protocols;
  std::map<peer::ID, network::ScopeStat> Peers;
};

class resourceManager;
// Applied in order to the new manager before anything else is built; the first failure aborts.
using Option = std::function<base::Result<void>(resourceManager&)>;

// For tests: the clock of the collection task, the trace, the metrics reporter.
[[nodiscard]] Option WithClock(base::Clock& clock);
[[nodiscard]] Option WithTrace(std::shared_ptr<TraceEvents> trace);
[[nodiscard]] Option WithMetricsReporter(std::shared_ptr<MetricsReporter> reporter);
// For tests: a trace that also writes to the file at `path`.
[[nodiscard]] Option WithTraceFile(std::string path);

[[nodiscard]] base::Result<std::shared_ptr<resourceManager>> NewResourceManager(
    std::shared_ptr<Limiter> limits, const std::vector<Option>& opts = {});

class resourceManager final : public network::ResourceManager,
                              public connmgr::GetConnLimiter,
                              public std::enable_shared_from_this<resourceManager> {
 public:
  ~resourceManager() override;

  // Stops the collection, then closes the trace; scopes stay usable. Always succeeds.
  base::Result<void> Close() override;
  base::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint) override;
  // As OpenConnection, treating the endpoint as one without an IP address.
  [[nodiscard]] base::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnectionNoIP(
      network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint);
  base::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(
      const peer::ID& p, network::Direction dir) override;
  base::Result<void> ViewPeer(const peer::ID& p, const ViewFunc<network::PeerScope>& fn) override;
  base::Result<void> ViewProtocol(const protocol::ID& proto,
                                  const ViewFunc<network::ProtocolScope>& fn) override;
  base::Result<void> ViewService(const std::string& svc,
                                 const ViewFunc<network::ServiceScope>& fn) override;
  base::Result<void> ViewSystem(const ViewFunc<network::ResourceScope>& fn) override;
  base::Result<void> ViewTransient(const ViewFunc<network::ResourceScope>& fn) override;

  [[nodiscard]] Allowlist& GetAllowlist() { return allowlist_; }

  // Inspection.
  [[nodiscard]] std::vector<std::string> ListServices() const;
  [[nodiscard]] std::vector<protocol::ID> ListProtocols() const;
  [[nodiscard]] std::vector<peer::ID> ListPeers() const;
  // Table scopes first, then the transient scope, the system scope last.
  [[nodiscard]] ResourceManagerStat Stat() const;
  // The system's total connection limit.
  int GetConnLimit() const override;

  // Scope access for the scope kinds, and for inspection: each get-or-create result carries
  // one reference for the caller, who drops it with DecRef.
  [[nodiscard]] std::shared_ptr<serviceScope> getServiceScope(const std::string& svc);
  [[nodiscard]] std::shared_ptr<protocolScope> getProtocolScope(const protocol::ID& proto);
  [[nodiscard]] std::shared_ptr<peerScope> getPeerScope(const peer::ID& p);
  void setStickyProtocol(const protocol::ID& proto);
  void setStickyPeer(const peer::ID& p);
  [[nodiscard]] int64_t nextConnId();
  [[nodiscard]] int64_t nextStreamId();

  [[nodiscard]] const std::shared_ptr<resourceScope>& system() const { return system_; }
  [[nodiscard]] const std::shared_ptr<resourceScope>& transient() const { return transient_; }
  [[nodiscard]] const std::shared_ptr<resourceScope>& allowlistedSystem() const {
    return allowlistedSystem_;
  }
  [[nodiscard]] const std::shared_ptr<resourceScope>& allowlistedTransient() const {
    return allowlistedTransient_;
  }
  [[nodiscard]] const Limiter& limits() const { return *limits_; }
  [[nodiscard]] connLimiter& connLimits() { return connLimiter_; }
  [[nodiscard]] const metrics& metricsReporter() const { return metrics_; }
  [[nodiscard]] const std::shared_ptr<TraceEvents>& trace() const { return trace_; }

  // Use NewResourceManager.
  explicit resourceManager(std::shared_ptr<Limiter> limits);

 private:
  friend base::Result<std::shared_ptr<resourceManager>> NewResourceManager(
      std::shared_ptr<Limiter> limits, const std::vector<Option>& opts);
  friend Option WithClock(base::Clock& clock);
  friend Option WithTrace(std::shared_ptr<TraceEvents> trace);
  friend Option WithMetricsReporter(std::shared_ptr<MetricsReporter> reporter);
  friend Option WithTraceFile(std::string path);

  // Construction steps after the options.
  [[nodiscard]] base::Result<void> start();
  [[nodiscard]] base::Result<std::shared_ptr<network::ConnManagementScope>> openConnection(
      network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint,
      std::optional<IPAddr> ip);
  [[nodiscard]] std::shared_ptr<resourceScope> newRootScope(
      std::shared_ptr<const resource_manager::Limit> limit, resourceScope::Edges edges,
      const char* name);
  void background(const base::Context& ctx);
  void gc();

  const std::shared_ptr<Limiter> limits_;
  connLimiter connLimiter_;
  Allowlist allowlist_;
  std::shared_ptr<TraceEvents> trace_;
  std::string tracePath_;
  metrics metrics_;
  base::Clock* clock_ = &base::RealClock();

  std::shared_ptr<resourceScope> system_;
  std::shared_ptr<resourceScope> transient_;
  std::shared_ptr<resourceScope> allowlistedSystem_;
  std::shared_ptr<resourceScope> allowlistedTransient_;

  base::Mutex closeMu_;
  std::unique_ptr<base::Task> collector_;

  mutable base::Mutex mx_;
  std::map<std::string, std::shared_ptr<serviceScope>> svc_;
  std::map<protocol::ID, std::shared_ptr<protocolScope>> proto_;
  std::map<peer::ID, std::shared_ptr<peerScope>> peer_;
  std::optional<std::set<protocol::ID>> stickyProto_;
  std::optional<std::set<peer::ID>> stickyPeer_;
  int64_t connId_ = 0;
  int64_t streamId_ = 0;
};

// Scope-name tests of the statistics.
// The texts given are views into `name`.
[[nodiscard]] bool IsConnScope(std::string_view name);
[[nodiscard]] std::string_view PeerStrInScopeName(std::string_view name);
[[nodiscard]] std::string_view ParseProtocolScopeName(std::string_view name);

}  // namespace p2p::resource_manager
