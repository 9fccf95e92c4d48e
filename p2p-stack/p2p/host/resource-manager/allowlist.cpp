/*
 * Turns allowlist multiaddrs into IP networks, stores them under a lock, and answers whether an
 * address falls inside one. toIPNet parses the entry for both Add and Remove, which then work on
 * the general list or, when the entry names a peer, on that peer's own list. The two query methods
 * take the leading IP of an address and test the general list first, then the peer lists. Parsing
 * comes before locking, so a bad address returns its error without touching either store.
 */
#include "p2p-stack/p2p/host/resource-manager/allowlist.h"

#include <algorithm>
#include <mutex>

namespace p2p::resource_manager {
namespace {

// The IP past any leading IPv6 zones; none for any other first component.
std::optional<IPAddr> LeadingIP(const multiaddr::Multiaddr& addr) {
  for (const multiaddr::Component& c : addr.Components()) {
    if (c.Code() == multiaddr::kIp6Zone) continue;
    if (c.Code() == multiaddr::kIp4 || c.Code() == multiaddr::kIp6) {
      return IPAddr::FromBytes(c.RawValue());
    }
    // An IP further along, such as one behind a DNS name, does not count: the first component that
    // is not a zone decides.
    return std::nullopt;
  }
  return std::nullopt;
}

bool AnyContains(const std::vector<IPPrefix>& networks, const IPAddr& ip) {
  const IPAddr unmapped = ip.Unmap();
  return std::any_of(networks.begin(), networks.end(),
                     [&](const IPPrefix& n) { return n.Unmap().Contains(unmapped); });
}

// Equal addresses (an IPv4 address equals its mapped form) under identical masks.
bool SameNetwork(const IPPrefix& a, const IPPrefix& b) {
  // Bits counts from the start of a 32-bit or a 128-bit address, so equal lengths mean equal masks
  // only within one family; hence the Is4 comparison.
  return a.Addr().Unmap() == b.Addr().Unmap() && a.Addr().Is4() == b.Addr().Is4() &&
         a.Bits() == b.Bits();
}

}  // namespace

base::Result<AllowedNetwork> toIPNet(const multiaddr::Multiaddr& addr) {
  std::optional<std::string> ip_text;
  std::optional<std::string> mask_text;
  std::optional<std::string> peer_text;
  bool is4 = false;
  for (const multiaddr::Component& c : addr.Components()) {
    if (ip_text && mask_text && peer_text) break;
    switch (c.Code()) {
      case multiaddr::kIp4:
      case multiaddr::kIp6:
        ip_text = c.Value();
        is4 = c.Code() == multiaddr::kIp4;
        break;
      case multiaddr::kIpCidr:
        mask_text = c.Value();
        break;
      case multiaddr::kP2P:
        peer_text = c.Value();
        break;
      default:
        break;
    }
  }
  if (!ip_text) return std::unexpected(base::Error("missing ip address"));
  peer::ID bound;
  if (peer_text) {
    base::Result<peer::ID> p = peer::Decode(*peer_text);
    if (!p) return std::unexpected(base::Errorf("failed to decode allowed peer: {}", p.error()));
    bound = *p;
  }
  if (!mask_text) {
    const std::optional<IPAddr> ip = IPAddr::Parse(*ip_text);
    if (!ip) return std::unexpected(base::Error("invalid ip address"));
    return AllowedNetwork{.network = *IPPrefix::Make(*ip, is4 ? 32 : 128), .peer = bound};
  }
  // Host bits are cut here: 2001:db8::1 with mask 32 becomes 2001:db8::/32. A mask wider than the
  // address, such as 40 for IPv4, fails.
  base::Result<IPPrefix> network = IPPrefix::ParseCIDR(*ip_text + "/" + *mask_text);
  if (!network) return std::unexpected(network.error());
  return AllowedNetwork{.network = *network, .peer = bound};
}

base::Result<void> Allowlist::Add(const multiaddr::Multiaddr& addr) {
  base::Result<AllowedNetwork> entry = toIPNet(addr);
  if (!entry) return std::unexpected(entry.error());
  std::unique_lock lock(mu_);
  if (entry->peer.Empty()) {
    allowedNetworks_.push_back(entry->network);
  } else {
    allowedPeerByNetwork_[entry->peer].push_back(entry->network);
  }
  return {};
}

base::Result<void> Allowlist::Remove(const multiaddr::Multiaddr& addr) {
  base::Result<AllowedNetwork> entry = toIPNet(addr);
  if (!entry) return std::unexpected(entry.error());
  std::unique_lock lock(mu_);
  std::vector<IPPrefix>* list = &allowedNetworks_;
  if (!entry->peer.Empty()) {
    auto it = allowedPeerByNetwork_.find(entry->peer);
    if (it == allowedPeerByNetwork_.end()) return {};
    list = &it->second;
  }
  // Scanning from the back removes the last match in the list and leaves other duplicates; on an
  // empty list the index test ends the loop at once.
  for (size_t i = list->size(); i-- > 0;) {
    if (SameNetwork((*list)[i], entry->network)) {
      (*list)[i] = list->back();
      list->pop_back();
      break;
    }
  }
  // A peer list emptied above stays in the map, so PeerNetworks then returns an empty vector
  // instead of nullopt.
  return {};
}

bool Allowlist::Allowed(const multiaddr::Multiaddr& addr) const {
  const std::optional<IPAddr> ip = LeadingIP(addr);
  if (!ip) return false;
  std::shared_lock lock(mu_);
  if (AnyContains(allowedNetworks_, *ip)) return true;
  // A match here does not tell which peer the network is bound to; AllowedPeerAndMultiaddr checks
  // that.
  return std::any_of(allowedPeerByNetwork_.begin(), allowedPeerByNetwork_.end(),
                     [&](const auto& entry) { return AnyContains(entry.second, *ip); });
}

bool Allowlist::AllowedPeerAndMultiaddr(const peer::ID& p, const multiaddr::Multiaddr& addr) const {
  const std::optional<IPAddr> ip = LeadingIP(addr);
  if (!ip) return false;
  std::shared_lock lock(mu_);
  if (AnyContains(allowedNetworks_, *ip)) return true;
  auto it = allowedPeerByNetwork_.find(p);
  return it != allowedPeerByNetwork_.end() && AnyContains(it->second, *ip);
}

std::vector<IPPrefix> Allowlist::AllowedNetworks() const {
  std::shared_lock lock(mu_);
  return allowedNetworks_;
}

std::optional<std::vector<IPPrefix>> Allowlist::PeerNetworks(const peer::ID& p) const {
  std::shared_lock lock(mu_);
  auto it = allowedPeerByNetwork_.find(p);
  if (it == allowedPeerByNetwork_.end()) return std::nullopt;
  return it->second;
}

}  // namespace p2p::resource_manager
