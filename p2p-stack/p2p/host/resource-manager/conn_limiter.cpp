/*
 * Decides whether one more connection from an IP address fits, and keeps the counts that decision
 * rests on. addConn first looks for a matching network prefix, whose single count then decides
 * alone; otherwise the address must fit under each subnet limit of its family. rmConn makes the
 * same choice of prefix or subnets and lowers the counts, so callers pair it with an addConn that
 * returned true. The public methods lock mu_ for their whole run, which keeps a check and its
 * increment together.
 */
#include "p2p-stack/p2p/host/resource-manager/conn_limiter.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "p2p-stack/p2p/host/resource-manager/log.h"

namespace p2p::resource_manager {
namespace {

constexpr int kUnlimitedConns = std::numeric_limits<int32_t>::max();

// FindPrefix takes the first match, so this order makes the most specific network win.
bool LongerFirst(const IPPrefix& a, const IPPrefix& b) { return a.Bits() > b.Bits(); }

// Built once, sorted; every limiter starts from a copy.
const std::vector<NetworkPrefixLimit>& DefaultPrefixes(bool is_ip6) {
  // The vector is allocated once and not destroyed, so the reference stays valid through static
  // destruction. The lambda returns by value, copying the sorted list out before its local goes.
  static const auto& v4 = *new std::vector<NetworkPrefixLimit>([] {
    std::vector<NetworkPrefixLimit> l{{*IPPrefix::ParseCIDR("127.0.0.0/8"), kUnlimitedConns}};
    return sortNetworkPrefixes(l);
  }());
  static const auto& v6 = *new std::vector<NetworkPrefixLimit>([] {
    std::vector<NetworkPrefixLimit> l{{*IPPrefix::ParseCIDR("::1/128"), kUnlimitedConns}};
    return sortNetworkPrefixes(l);
  }());
  return is_ip6 ? v6 : v4;
}

}  // namespace

std::vector<NetworkPrefixLimit>& sortNetworkPrefixes(std::vector<NetworkPrefixLimit>& limits) {
  std::stable_sort(limits.begin(), limits.end(),
                   [](const NetworkPrefixLimit& a, const NetworkPrefixLimit& b) {
                     return LongerFirst(a.Network, b.Network);
                   });
  return limits;
}

connLimiter::connLimiter() {
  for (Family* f : {&v4_, &v6_}) {
    for (const NetworkPrefixLimit& l : DefaultPrefixes(f == &v6_)) f->prefixes.push_back({l});
  }
  v4_.subnets = {{.PrefixLength = 32, .ConnCount = 8}};
  // Both limits apply together: eight full /56 networks, 8 connections each, use up the 64 of
  // their /48.
  v6_.subnets = {{.PrefixLength = 56, .ConnCount = 8}, {.PrefixLength = 48, .ConnCount = 8 * 8}};
  // One map per subnet limit is required, since addConn and rmConn index both vectors with the
  // same i.
  v4_.connsPerSubnet.resize(v4_.subnets.size());
  v6_.connsPerSubnet.resize(v6_.subnets.size());
}

void connLimiter::addNetworkPrefixLimit(bool is_ip6, const NetworkPrefixLimit& limit) {
  std::lock_guard lock(mu_);
  // The flag must agree with the network's family: a lookup searches only the list of the
  // address's own family.
  std::vector<PrefixEntry>& prefixes = (is_ip6 ? v6_ : v4_).prefixes;
  prefixes.push_back({limit});
  // Whole entries are sorted, so each count moves along with its limit.
  std::stable_sort(prefixes.begin(), prefixes.end(),
                   [](const PrefixEntry& a, const PrefixEntry& b) {
                     return LongerFirst(a.limit.Network, b.limit.Network);
                   });
}

bool connLimiter::hasNetworkPrefixLimit(const IPPrefix& network) const {
  std::lock_guard lock(mu_);
  for (const Family* f : {&v4_, &v6_}) {
    for (const PrefixEntry& e : f->prefixes) {
      if (e.limit.Network.String() == network.String()) return true;
    }
  }
  return false;
}

// Call with mu_ held. The pointer refers into the vector, and adding a prefix can move the
// entries.
connLimiter::PrefixEntry* connLimiter::FindPrefix(Family& family, const IPAddr& ip) {
  for (PrefixEntry& e : family.prefixes) {
    if (e.limit.Network.Contains(ip)) return &e;
  }
  return nullptr;
}

bool connLimiter::addConn(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  Family& f = FamilyOf(ip);
  if (PrefixEntry* e = FindPrefix(f, ip)) {
    if (e->conns + 1 > e->limit.ConnCount) return false;
    ++e->conns;
    return true;
  }
  // The first pass only checks and collects the keys; counting waits until every limit has passed.
  // Otherwise a refusal by the /48 would leave its /56 already counted.
  std::vector<std::string> subnets;
  for (size_t i = 0; i < f.subnets.size(); ++i) {
    // Make cuts the host bits, so addresses of one subnet share a key: 2001:db8:0:1ff::7 at 56
    // gives 2001:db8:0:100::/56. It gives none for a length beyond the address width.
    const std::optional<IPPrefix> prefix = IPPrefix::Make(ip, f.subnets[i].PrefixLength);
    if (!prefix) return false;
    subnets.push_back(prefix->String());
    // Looked up, not made: an entry made here would stay at 0 after a refusal, and a peer could
    // fill the table with the /56s of a full /48.
    const auto it = f.connsPerSubnet[i].find(subnets.back());
    const int count = it == f.connsPerSubnet[i].end() ? 0 : it->second;
    if (count + 1 > f.subnets[i].ConnCount) return false;
  }
  for (size_t i = 0; i < subnets.size(); ++i) ++f.connsPerSubnet[i][subnets[i]];
  return true;
}

void connLimiter::rmConn(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  Family& f = FamilyOf(ip);
  if (PrefixEntry* e = FindPrefix(f, ip)) {
    if (e->conns > 0) {
      --e->conns;
    } else {
      logger().Errorf("unexpected conn count for ip {}. Was this not added with addConn first?",
                      ip.String());
    }
    return;
  }
  for (size_t i = 0; i < f.subnets.size(); ++i) {
    const std::optional<IPPrefix> prefix = IPPrefix::Make(ip, f.subnets[i].PrefixLength);
    if (!prefix) {
      logger().Errorf(
          "unexpected error getting prefix: {}",
          fmt::format("prefix length {} too large for {}", f.subnets[i].PrefixLength, ip.String()));
      // Goes on to the next limit, so one bad level does not keep the others from being uncounted.
      continue;
    }
    std::map<std::string, int>& counts = f.connsPerSubnet[i];
    auto it = counts.find(prefix->String());
    if (it == counts.end() || it->second == 0) {
      logger().Errorf("unexpected conn count for {} ok={} count={}", prefix->String(),
                      it != counts.end(), it == counts.end() ? 0 : it->second);
      continue;
    }
    // Dropping the entry at zero keeps the map as small as the set of subnets with open
    // connections.
    if (--it->second <= 0) counts.erase(it);
  }
}

size_t connLimiter::subnetEntries() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Family* f : {&v4_, &v6_}) {
    for (const auto& counts : f->connsPerSubnet) n += counts.size();
  }
  return n;
}

std::optional<int> connLimiter::subnetCount(bool is_ip6, size_t index,
                                            const std::string& subnet) const {
  std::lock_guard lock(mu_);
  const Family& f = is_ip6 ? v6_ : v4_;
  if (index >= f.connsPerSubnet.size()) return std::nullopt;
  auto it = f.connsPerSubnet[index].find(subnet);
  if (it == f.connsPerSubnet[index].end()) return std::nullopt;
  return it->second;
}

}  // namespace p2p::resource_manager
