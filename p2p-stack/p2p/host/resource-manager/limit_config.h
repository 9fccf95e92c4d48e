#pragma once

// Limit configurations: the scaling table (`ScalingLimitConfig`, with `DefaultScalingLimits`),
// its result for one machine (`ConcreteLimitConfig`), the `Limiter` that hands a new scope its
// limit, and the partial form (`PartialLimitConfig`) that expresses overrides of defaults.
// Values; a `Limiter` never changes after it was made and is read by any thread without a lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/p2p/host/resource-manager/limit.h"

namespace p2p::resource_manager {

struct baseLimitConfig {
  BaseLimit Base;
  BaseLimitIncrease Increase;
};

template <typename K, typename V>
using OptionalMap = std::optional<std::map<K, V>>;

// The eleven rows and, beside five of them, a keyed map. An absent map is not an empty one: it
// stays absent through scaling.
struct ScalingLimitConfig {
  baseLimitConfig system;
  baseLimitConfig transient;
  baseLimitConfig allowlistedSystem;
  baseLimitConfig allowlistedTransient;
  baseLimitConfig serviceDefault;
  OptionalMap<std::string, baseLimitConfig> service;
  baseLimitConfig servicePeerDefault;
  OptionalMap<std::string, baseLimitConfig> servicePeer;
  baseLimitConfig protocolDefault;
  OptionalMap<protocol::ID, baseLimitConfig> protocol;
  baseLimitConfig protocolPeerDefault;
  OptionalMap<protocol::ID, baseLimitConfig> protocolPeer;
  baseLimitConfig peerDefault;
  OptionalMap<peer::ID, baseLimitConfig> peer;
  baseLimitConfig conn;
  baseLimitConfig stream;

  // Create the map when absent and store the pair, replacing an earlier one.
  void AddServiceLimit(const std::string& svc, const BaseLimit& base,
                       const BaseLimitIncrease& increase);
  void AddServicePeerLimit(const std::string& svc, const BaseLimit& base,
                           const BaseLimitIncrease& increase);
  void AddProtocolLimit(const protocol::ID& proto, const BaseLimit& base,
                        const BaseLimitIncrease& increase);
  void AddProtocolPeerLimit(const protocol::ID& proto, const BaseLimit& base,
                            const BaseLimitIncrease& increase);

  // Every row grown by its increase for `memory` bytes and `num_fd` descriptors.
  [[nodiscard]] struct ConcreteLimitConfig Scale(int64_t memory, int32_t num_fd) const;
  // Scale for this machine: an eighth of its memory and half its open-file limit.
  [[nodiscard]] struct ConcreteLimitConfig AutoScale() const;
};

// The built-in table; every map absent.
[[nodiscard]] const ScalingLimitConfig& DefaultScalingLimits();

struct PartialLimitConfig;

struct ConcreteLimitConfig {
  BaseLimit system;
  BaseLimit transient;
  BaseLimit allowlistedSystem;
  BaseLimit allowlistedTransient;
  BaseLimit serviceDefault;
  OptionalMap<std::string, BaseLimit> service;
  BaseLimit servicePeerDefault;
  OptionalMap<std::string, BaseLimit> servicePeer;
  BaseLimit protocolDefault;
  OptionalMap<protocol::ID, BaseLimit> protocol;
  BaseLimit protocolPeerDefault;
  OptionalMap<protocol::ID, BaseLimit> protocolPeer;
  BaseLimit peerDefault;
  OptionalMap<peer::ID, BaseLimit> peer;
  BaseLimit conn;
  BaseLimit stream;

  [[nodiscard]] PartialLimitConfig ToPartialLimitConfig() const;
};

struct PartialLimitConfig {
  ResourceLimits System;
  ResourceLimits Transient;
  ResourceLimits AllowlistedSystem;
  ResourceLimits AllowlistedTransient;
  ResourceLimits ServiceDefault;
  OptionalMap<std::string, ResourceLimits> Service;
  ResourceLimits ServicePeerDefault;
  OptionalMap<std::string, ResourceLimits> ServicePeer;
  ResourceLimits ProtocolDefault;
  OptionalMap<protocol::ID, ResourceLimits> Protocol;
  ResourceLimits ProtocolPeerDefault;
  OptionalMap<protocol::ID, ResourceLimits> ProtocolPeer;
  ResourceLimits PeerDefault;
  OptionalMap<peer::ID, ResourceLimits> Peer;
  ResourceLimits Conn;
  ResourceLimits Stream;

  // Fields still "default" take `other`'s codes; map entries fall back on the row.
  void Apply(const PartialLimitConfig& other);
  // Every row and entry built against `defaults`.
  [[nodiscard]] ConcreteLimitConfig Build(const ConcreteLimitConfig& defaults) const;
};

// JSON, in field order; all-"default" rows and empty maps left out, peers as their ID text.
void to_json(nlohmann::ordered_json& j, const PartialLimitConfig& cfg);
[[nodiscard]] base::Result<PartialLimitConfig> ParsePartialLimitConfig(std::string_view json);

class Limiter {
 public:
  virtual ~Limiter() = default;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetAllowlistedSystemLimits() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetAllowlistedTransientLimits() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetConnLimits() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetPeerLimits(const peer::ID& p) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetProtocolLimits(
      const protocol::ID& proto) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetProtocolPeerLimits(
      const protocol::ID& proto) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetServiceLimits(
      const std::string& svc) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetServicePeerLimits(
      const std::string& svc) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetStreamLimits(const peer::ID& p) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetSystemLimits() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const Limit> GetTransientLimits() const = 0;
};

// A limiter that holds a copy of `cfg` for good: rows are handed out shared, map entries as
// copies. Logs "initializing new limiter with config" at debug level, the limits in the field
// "limits".
[[nodiscard]] std::shared_ptr<Limiter> NewFixedLimiter(const ConcreteLimitConfig& cfg);

// The machine's figures that AutoScale starts from; tests inject their own.
struct MachineReaders {
  // Total RAM in bytes.
  std::function<base::Result<int64_t>()> total_memory;
  // The soft limit on open files, as the system reports it (all bits set for no limit).
  std::function<base::Result<uint64_t>()> soft_fd_limit;
};
[[nodiscard]] const MachineReaders& SystemMachineReaders();
[[nodiscard]] ConcreteLimitConfig AutoScale(const ScalingLimitConfig& cfg,
                                            const MachineReaders& readers);

// The open-file limit as a signed word: no limit reads -1; a failed read logs "failed to get fd
// limit" and gives 0.
[[nodiscard]] int64_t getNumFDs(const MachineReaders& readers = SystemMachineReaders());

}  // namespace p2p::resource_manager
