#pragma once

// The per-subnet connection limiter: counts the open connections of each remote IP address and
// refuses one more when the address's network holds its allowance (8 per IPv4 address, 8 per
// IPv6 /56, 64 per IPv6 /48; loopback free). An IPv4-mapped address counts as IPv6.
// Threading: every operation is atomic under one mutex.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/p2p/host/resource-manager/ip_prefix.h"

namespace p2p::resource_manager {

struct NetworkPrefixLimit {
  IPPrefix Network;
  int ConnCount = 0;
};

struct ConnLimitPerSubnet {
  int PrefixLength = 0;
  int ConnCount = 0;
};

// Sorts in place, stable, longest prefix first.
std::vector<NetworkPrefixLimit>& sortNetworkPrefixes(std::vector<NetworkPrefixLimit>& limits);

class connLimiter {
 public:
  // The default prefix and subnet limits.
  connLimiter();

  // Adds a network whose addresses share one allowance instead of the subnet limits. Safe at
  // any time: each prefix keeps its own count.
  void addNetworkPrefixLimit(bool is_ip6, const NetworkPrefixLimit& limit);
  // Whether a prefix limit for exactly `network` exists.
  [[nodiscard]] bool hasNetworkPrefixLimit(const IPPrefix& network) const;
  // True when the connection is allowed and now counted; a refusal changes no count.
  [[nodiscard]] bool addConn(const IPAddr& ip);
  // Uncounts a connection addConn allowed; inconsistencies are logged and skipped.
  void rmConn(const IPAddr& ip);

  // The count of a subnet ("192.0.2.7/32") under the subnet limit at `index` of the address
  // family; none when there is no entry.
  [[nodiscard]] std::optional<int> subnetCount(bool is_ip6, size_t index,
                                               const std::string& subnet) const;
  // Subnet entries of both families: each is a subnet with an open connection.
  [[nodiscard]] size_t subnetEntries() const;

 private:
  struct PrefixEntry {
    NetworkPrefixLimit limit;
    int conns = 0;
  };
  struct Family {
    std::vector<PrefixEntry> prefixes;
    std::vector<ConnLimitPerSubnet> subnets;
    // One map per subnet limit, subnet text to open connections.
    std::vector<std::map<std::string, int>> connsPerSubnet;
  };
  Family& FamilyOf(const IPAddr& ip) { return ip.Is4() ? v4_ : v6_; }
  static PrefixEntry* FindPrefix(Family& family, const IPAddr& ip);

  mutable base::Mutex mu_;
  Family v4_;
  Family v6_;
};

}  // namespace p2p::resource_manager
