/*
 * Resolves a packet's IPv4 destination to a neighbour through a string-keyed map and a list of
 * networks parsed from those of its keys that are CIDR texts. An update rebuilds the list under
 * the same write lock as the map change, and a lookup holds the read lock throughout, so it sees
 * both from one change.
 */
#include "internal/dataPlane/forwarding/next_hop_table.h"

#include <mutex>
#include <shared_mutex>

#include "internal/dataPlane/tool/subnet.h"

namespace zerla::forwarding {

std::optional<Ipv4Net> ParseIpv4Net(std::string_view cidr) {
  auto net = tool::ParseCIDR(cidr);
  if (!net || net->ip.size() != 4) return std::nullopt;
  uint32_t network = (uint32_t{net->ip[0]} << 24) | (uint32_t{net->ip[1]} << 16) |
                     (uint32_t{net->ip[2]} << 8) | uint32_t{net->ip[3]};
  uint32_t mask = net->prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - net->prefix_len);
  return Ipv4Net{.network = network & mask, .mask = mask};
}

SubnetList::SubnetList(std::vector<std::string> texts) : texts_(std::move(texts)) {
  for (const std::string& text : texts_) {
    if (auto net = ParseIpv4Net(text)) nets_.push_back(*net);
  }
}

bool SubnetList::Contains(uint32_t addr) const {
  for (const Ipv4Net& net : nets_) {
    if (net.Contains(addr)) return true;
  }
  return false;
}

void NextHopTable::Update(const std::function<void(Map&)>& change) {
  std::unique_lock lock(mu_);
  change(map_);
  subnets_.clear();
  for (const auto& [key, peer] : map_) {
    if (auto net = ParseIpv4Net(key)) subnets_.emplace_back(*net, key);
  }
}

NextHopTable::Map NextHopTable::Snapshot() const {
  std::shared_lock lock(mu_);
  return map_;
}

NextHopTable::Outcome NextHopTable::Choose(const std::string* rule_hop, std::string_view dst_text,
                                           uint32_t dst, std::string_view route_to_exit,
                                           const SubnetList& exit_subnets, std::string& key,
                                           std::string& peer) const {
  std::shared_lock lock(mu_);
  const std::string* chosen = rule_hop;
  if (chosen == nullptr) {
    if (auto it = map_.find(dst_text); it != map_.end()) chosen = &it->first;
  }
  if (chosen == nullptr) {
    for (const auto& [net, subnet_key] : subnets_) {
      if (net.Contains(dst)) {
        chosen = &subnet_key;
        break;
      }
    }
  }
  if (chosen != nullptr) {
    key.assign(*chosen);
  } else if (route_to_exit.empty()) {
    return Outcome::kNoNextHop;
  } else if (exit_subnets.Empty() || exit_subnets.Contains(dst)) {
    key.assign(route_to_exit);
  } else {
    return Outcome::kOutsideExitList;
  }
  // A rule's hop or the exit node may have no entry here; `key` is then already overwritten while
  // `peer` keeps its earlier text.
  auto it = map_.find(key);
  if (it == map_.end()) return Outcome::kNoNextHop;
  peer.assign(it->second);
  return Outcome::kFound;
}

}  // namespace zerla::forwarding
