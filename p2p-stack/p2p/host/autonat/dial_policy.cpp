/*
 * Judges an address, or a peer's whole address list, by comparing IPs with what the host
 * advertises at the moment of the call, so a changed host address counts from the next call.
 */
#include "p2p-stack/p2p/host/autonat/dial_policy.h"

#include <algorithm>
#include <vector>

#include "p2p-stack/multiaddr/address_class.h"

namespace p2p::autonat {
namespace {

bool IsUsable(const multiaddr::Multiaddr& addr) {
  return !multiaddr::IsRelayAddr(addr) && multiaddr::IsPublicAddr(addr);
}

bool Contains(const std::vector<base::Bytes>& ips, const base::Bytes& ip) {
  return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

}  // namespace

bool dialPolicy::skipDial(const multiaddr::Multiaddr& addr) const {
  if (!IsUsable(addr)) return true;
  const auto ip = multiaddr::AddrIP(addr);
  if (!ip) return true;
  for (const multiaddr::Multiaddr& own : host_->Addrs()) {
    // Own addresses are not filtered here, so even the IP of a relay the host uses is skipped;
    // skipPeer filters them first.
    if (multiaddr::AddrIP(own) == ip) return true;
  }
  return false;
}

bool dialPolicy::skipPeer(std::span<const multiaddr::Multiaddr> addrs) const {
  std::vector<base::Bytes> own_ips;
  for (const multiaddr::Multiaddr& own : host_->Addrs()) {
    if (!IsUsable(own)) continue;
    if (auto ip = multiaddr::AddrIP(own)) own_ips.push_back(std::move(*ip));
  }
  bool usable = false;
  for (const multiaddr::Multiaddr& addr : addrs) {
    if (!IsUsable(addr)) continue;
    const auto ip = multiaddr::AddrIP(addr);
    if (!ip) continue;
    // One shared IP rejects the peer at once, even if an earlier address was usable.
    if (Contains(own_ips, *ip)) return true;
    usable = true;
  }
  return !usable;
}

}  // namespace p2p::autonat
