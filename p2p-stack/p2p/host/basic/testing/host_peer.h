/*
 * Lets tests call single steps of the host directly and replaces its two views of the machine, the
 * routing table and the interface list, with fixed data. LookupIn and Interfaces build the
 * functions that a test hands to the host. The route snapshots share one FakeRoutes with the test,
 * which can thus change the answers and read the look-up counts later.
 */
#pragma once

// Test access to the host's internal steps, and routing snapshots made of fake routes.

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <vector>

#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/basic/testing/listen_network.h"

namespace p2p::basic {

class BasicHostPeer {
 public:
  static void UpdateLocalIpAddr(BasicHost& h) { h.updateLocalIpAddr(); }
  static std::vector<multiaddr::Multiaddr> AddCertHashes(const BasicHost& h,
                                                         std::vector<multiaddr::Multiaddr> addrs) {
    return h.addCertHashes(std::move(addrs));
  }
  static std::vector<multiaddr::Multiaddr> HolePunchAddrs(const BasicHost& h) {
    return h.holePunchAddrs();
  }
};

namespace testing {

// The default-route sources of each family (none: no default route), counting the look-ups.
struct FakeRoutes {
  // Address text that must parse, as the look-up dereferences the result unchecked. These plain
  // fields have no lock, so change them only while no look-up can run.
  std::optional<std::string> v4;
  std::optional<std::string> v6;
  // Makes taking the snapshot itself fail, as opposed to a snapshot that has no route.
  bool fail_snapshot = false;
  std::atomic<int> v4_lookups = 0;
  std::atomic<int> v6_lookups = 0;
};

class fakeRouteSnapshot final : public quicreuse::SourceIPSelector {
 public:
  explicit fakeRouteSnapshot(std::shared_ptr<FakeRoutes> routes) : routes_(std::move(routes)) {}
  base::Result<base::Endpoint> PreferredSourceIPForDestination(
      const base::Endpoint& remote) override {
    const bool v6 = remote.Family() == AF_INET6;
    // The conditional picks one of the two counters itself, not a copy. Counting comes before the
    // route check, so failed look-ups count as well.
    ++(v6 ? routes_->v6_lookups : routes_->v4_lookups);
    const auto& source = v6 ? routes_->v6 : routes_->v4;
    if (!source) return std::unexpected(base::Errorf("no route to {}", remote.IPString()));
    return *base::Endpoint::FromIP(*source, 0);
  }

 private:
  std::shared_ptr<FakeRoutes> routes_;
};

inline RouteLookupFunc LookupIn(std::shared_ptr<FakeRoutes> routes) {
  return [routes]() -> base::Result<std::unique_ptr<quicreuse::SourceIPSelector>> {
    // Tested on each call, so a test can let one snapshot succeed and the next one fail.
    if (routes->fail_snapshot) return std::unexpected(base::Error("netlink: permission denied"));
    return std::make_unique<fakeRouteSnapshot>(routes);
  };
}

// The interface list `texts`, or a failed enumeration when `texts` is nullopt.
inline InterfaceAddrsFunc Interfaces(std::optional<std::vector<std::string>> texts) {
  // The list is copied into the function and stays fixed. An empty list is a success with no
  // addresses, unlike nullopt.
  return [texts]() -> base::Result<std::vector<multiaddr::Multiaddr>> {
    if (!texts) return std::unexpected(base::Error("getifaddrs: out of memory"));
    std::vector<multiaddr::Multiaddr> out;
    for (const auto& t : *texts) out.push_back(Addr(t));
    return out;
  };
}

}  // namespace testing
}  // namespace p2p::basic
