#pragma once

// The small settings of one value each (source NAT, tunnel MTU, tunnel mode, feature switches,
// self-owned relays, subnets routed to the exit node). A write replaces the table (drop, create,
// insert row 1) in one transaction, so that a failure or a concurrent read never meets the
// setting lost; a read answers the default whenever no row can be read. Nothing here logs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::cfg {

inline constexpr int64_t kDefaultMTU = 1280;
inline constexpr std::string_view kHighThroughput = "high_throughput";
inline constexpr std::string_view kLowLatency = "low_latency";
inline constexpr int64_t kDefaultRelayRateMbps = 1024;

// When the rewrite of SNAT, MTU, tunnel mode or feature switches fails, row 1 is updated to the
// given value instead and that update's outcome is returned.
[[nodiscard]] base::Result<void> UpdateSNAT(bool enable);
[[nodiscard]] bool GetSNAT();  // false by default

[[nodiscard]] base::Result<void> UpdateMTU(int64_t mtu);
[[nodiscard]] int64_t GetMTU();  // kDefaultMTU by default

// Only kHighThroughput and kLowLatency: no scheduler exists for any other mode.
[[nodiscard]] base::Result<void> UpdateTunnelMode(std::string_view mode);
[[nodiscard]] std::string GetTunnelMode();  // kHighThroughput by default

[[nodiscard]] base::Result<void> UpdateSecureOptionCfg(const SecureOption& option);
// By default only DisableDHT is set.
[[nodiscard]] SecureOption GetSecureOptionCfg();
// The same, with the store's error: only a missing row reads as the default.
[[nodiscard]] base::Result<SecureOption> ReadSecureOptionCfg();

struct RelayAddrs {
  std::vector<std::string> multi_addrs;
  int64_t rate_limit_mbps = kDefaultRelayRateMbps;
  bool operator==(const RelayAddrs&) const = default;
};
// Refuses a rate below 1 Mbit/s with relays given: relayed packets beyond the rate are dropped,
// so such a rate would drop them all.
[[nodiscard]] base::Result<void> UpdateRelayAddrs(const std::vector<std::string>& multi_addrs,
                                                  int64_t rate_limit_mbps);
[[nodiscard]] RelayAddrs GetRelayAddrs();  // no relays at kDefaultRelayRateMbps by default

[[nodiscard]] base::Result<void> UpdateRouteSubnetToExit(const std::vector<std::string>& subnets);
// Does not create the table; none when it is missing.
[[nodiscard]] std::vector<std::string> GetRouteSubnetToExit();

}  // namespace zerla::cfg
