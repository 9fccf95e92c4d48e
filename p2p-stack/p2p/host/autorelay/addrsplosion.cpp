/*
 * Filters an address list down to public addresses and thins out groups that differ only by port.
 * cleanupAddressSet splits the input into public and private lists and calls
 * sanitizeAddrsplodedSet only if hasAddrsplosion finds a key with two ports. Both steps group by
 * the key from addrKeyAndPort, so they agree on which addresses belong together.
 */
#include "p2p-stack/p2p/host/autorelay/addrsplosion.h"

#include <algorithm>
#include <map>
#include <set>

#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::autorelay {
namespace {

// The ports relays listen on by convention; kept from an exploded group whatever else it holds.
constexpr int kDefaultPorts[] = {4001, 4002};

struct portAndAddr {
  multiaddr::Multiaddr addr;
  int port = 0;
};

}  // namespace

std::pair<std::string, int> addrKeyAndPort(const multiaddr::Multiaddr& addr) {
  std::string key;
  int port = 0;
  for (const multiaddr::Component& c : addr.Components()) {
    key += '/';
    if (c.Code() == multiaddr::kTcp || c.Code() == multiaddr::kUdp) {
      key += c.Protocol().name;
      // The codec holds a port as exactly two bytes.
      const base::Bytes& raw = c.RawValue();
      // Big-endian: bytes 0F A1 give 15 * 256 + 161 = 4001.
      port = (static_cast<int>(raw.at(0)) << 8) | static_cast<int>(raw.at(1));
    } else if (c.Protocol().size == 0) {
      key += c.Protocol().name;
    } else {
      key += c.Value();
    }
  }
  return {std::move(key), port};
}

std::vector<multiaddr::Multiaddr> cleanupAddressSet(
    const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<multiaddr::Multiaddr> public_addrs;
  std::vector<multiaddr::Multiaddr> private_addrs;
  for (const multiaddr::Multiaddr& a : addrs) {
    // Checked first so that a relayed address enters neither list, and its port cannot make
    // another address qualify.
    if (multiaddr::IsRelayAddr(a)) continue;
    // An address that is neither public nor private is dropped.
    if (multiaddr::IsPublicAddr(a)) {
      public_addrs.push_back(a);
    } else if (multiaddr::IsPrivateAddr(a)) {
      private_addrs.push_back(a);
    }
  }
  if (!hasAddrsplosion(public_addrs)) return public_addrs;
  return sanitizeAddrsplodedSet(public_addrs, private_addrs);
}

bool hasAddrsplosion(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::map<std::string, int> port_of_key;
  for (const multiaddr::Multiaddr& a : addrs) {
    auto [key, port] = addrKeyAndPort(a);
    auto it = port_of_key.find(key);
    // The same key with the same port is a plain duplicate and does not count.
    if (it != port_of_key.end() && it->second != port) return true;
    port_of_key.insert_or_assign(std::move(key), port);
  }
  return false;
}

std::vector<multiaddr::Multiaddr> sanitizeAddrsplodedSet(
    const std::vector<multiaddr::Multiaddr>& public_addrs,
    const std::vector<multiaddr::Multiaddr>& private_addrs) {
  // A private address without a port adds 0, which then qualifies as a port.
  std::set<int> private_ports;
  for (const multiaddr::Multiaddr& a : private_addrs)
    private_ports.insert(addrKeyAndPort(a).second);

  // Groups in the order their keys first appear, so that the result does not depend on hashing.
  std::vector<std::vector<portAndAddr>> groups;
  std::map<std::string, size_t> group_of_key;
  for (const multiaddr::Multiaddr& a : public_addrs) {
    auto [key, port] = addrKeyAndPort(a);
    // For a new key, groups.size() is the index of the group appended just below; for a known key,
    // try_emplace keeps the stored index.
    auto [it, added] = group_of_key.try_emplace(std::move(key), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back({.addr = a, .port = port});
  }

  const auto qualifies = [&](int port) {
    return private_ports.contains(port) ||
           std::find(std::begin(kDefaultPorts), std::end(kDefaultPorts), port) !=
               std::end(kDefaultPorts);
  };
  std::vector<multiaddr::Multiaddr> kept;
  for (const std::vector<portAndAddr>& group : groups) {
    const size_t before = kept.size();
    if (group.size() > 1) {
      // With ports 4001, 51001 and 51002 and a private address on 51002, this keeps 4001 and
      // 51002.
      for (const portAndAddr& pa : group) {
        if (qualifies(pa.port)) kept.push_back(pa.addr);
      }
    }
    // Nothing was added, because the address is alone or no port qualified, so the group stays
    // whole. Each group thus leaves at least one address.
    if (kept.size() == before) {
      for (const portAndAddr& pa : group) kept.push_back(pa.addr);
    }
  }
  return kept;
}

}  // namespace p2p::autorelay
