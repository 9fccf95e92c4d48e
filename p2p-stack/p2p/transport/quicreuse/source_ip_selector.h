#pragma once

// Which local address the kernel would send from towards a remote one, from a snapshot of the
// host's main routing table: the QUIC socket pools use it to pick a socket bound to that address.

#include <memory>
#include <optional>
#include <vector>

#include "base/endpoint.h"
#include "base/netlink/rtnetlink.h"
#include "base/result.h"

namespace p2p::quicreuse {

// Where packets towards an address leave. Addresses carry port 0.
struct RouteChoice {
  int Interface = 0;
  // None on a directly attached network.
  std::optional<base::Endpoint> Gateway;
  base::Endpoint PreferredSource;
};

class SourceIPSelector {
 public:
  virtual ~SourceIPSelector() = default;
  // The source IP (port 0) of packets towards `remote`.
  [[nodiscard]] virtual base::Result<base::Endpoint> PreferredSourceIPForDestination(
      const base::Endpoint& remote) = 0;
};

// A snapshot of routes and of the addresses of the interfaces they leave through. The route with
// the longest matching prefix wins, then the lowest metric, then the first; its preferred source
// is RTA_PREFSRC when the route sets one, else the interface's first address of that family.
// Read-only, so thread-safe.
class routeSourceIPSelector final : public SourceIPSelector {
 public:
  routeSourceIPSelector(std::vector<zerla::netlink::Route> routes,
                        std::vector<zerla::netlink::Address> addresses);

  [[nodiscard]] base::Result<RouteChoice> Route(const base::Endpoint& remote) const;
  [[nodiscard]] base::Result<base::Endpoint> PreferredSourceIPForDestination(
      const base::Endpoint& remote) override;

 private:
  const std::vector<zerla::netlink::Route> routes_;
  const std::vector<zerla::netlink::Address> addresses_;
};

// A new snapshot of the main table of both families (and the addresses of the interfaces its
// routes use) in the calling thread's network namespace; the first read error otherwise.
[[nodiscard]] base::Result<std::unique_ptr<SourceIPSelector>> defaultSourceIPSelectorFn();

}  // namespace p2p::quicreuse
