#pragma once

// The TUN reader's tables: tunnel address or LAN subnet → neighbour, and the subnets routed to
// the exit node. CIDR texts are parsed once, when a table changes, not per packet.
// Threading: NextHopTable is thread-safe (its own reader-writer lock); a SubnetList is immutable
// once made and shared as a whole.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace zerla::forwarding {

// An IPv4 network; addresses in host order.
struct Ipv4Net {
  uint32_t network = 0;
  uint32_t mask = 0;
  [[nodiscard]] bool Contains(uint32_t addr) const { return (addr & mask) == network; }
};
// The network of an IPv4 CIDR text; none for any other text.
[[nodiscard]] std::optional<Ipv4Net> ParseIpv4Net(std::string_view cidr);

// A list of CIDR texts with their parsed networks (entries that are no IPv4 CIDR contain
// nothing).
class SubnetList {
 public:
  SubnetList() = default;
  explicit SubnetList(std::vector<std::string> texts);
  [[nodiscard]] const std::vector<std::string>& Texts() const { return texts_; }
  [[nodiscard]] bool Empty() const { return texts_.empty(); }
  [[nodiscard]] bool Contains(uint32_t addr) const;

 private:
  std::vector<std::string> texts_;
  std::vector<Ipv4Net> nets_;
};

class NextHopTable {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // Changes the table under the write lock; the subnet keys are parsed again afterwards.
  void Update(const std::function<void(Map&)>& change);
  [[nodiscard]] Map Snapshot() const;

  enum class Outcome { kFound, kNoNextHop, kOutsideExitList };
  // Chooses the next-hop key of a packet to `dst` (host order; `dst_text` its dotted form)
  // and its neighbour, under one read lock: `rule_hop` when a forwarding rule gave one; else
  // the exact address; else the first subnet key that holds it, in key order; else, with
  // `route_to_exit` set, the exit node when `exit_subnets` is empty or holds the address (and
  // kOutsideExitList when it does not). The key must then be in the table. `key` and `peer`
  // are the caller's, so that their capacity serves every packet.
  Outcome Choose(const std::string* rule_hop, std::string_view dst_text, uint32_t dst,
                 std::string_view route_to_exit, const SubnetList& exit_subnets, std::string& key,
                 std::string& peer) const;

 private:
  mutable base::RWMutex mu_;
  Map map_;
  std::vector<std::pair<Ipv4Net, std::string>> subnets_;  // in key order
};

}  // namespace zerla::forwarding
