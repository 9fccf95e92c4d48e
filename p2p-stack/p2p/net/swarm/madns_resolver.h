#pragma once

// ResolverFromMaDNS: the swarm's default multiaddress DNS resolver, over one platform
// multiaddress resolver. "dnsaddr" answers are followed recursively within a recursion and an
// output limit, and answers naming another peer than the expected one are dropped.
// Threading: thread-safe as the platform resolver is.

#include <memory>
#include <vector>

#include "p2p-stack/core/network/network.h"
#include "p2p-stack/multiaddr/dns_resolver.h"

namespace p2p::swarm {

class ResolverFromMaDNS final : public network::MultiaddrDNSResolver {
 public:
  explicit ResolverFromMaDNS(std::shared_ptr<multiaddr::Resolver> resolver)
      : resolver_(std::move(resolver)) {}

  base::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSAddr(const base::Context& ctx,
                                                                 const peer::ID& expected,
                                                                 const multiaddr::Multiaddr& addr,
                                                                 int recursion_limit,
                                                                 int output_limit) override;
  base::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSComponent(
      const base::Context& ctx, const multiaddr::Multiaddr& addr, int output_limit) override;

 private:
  std::shared_ptr<multiaddr::Resolver> resolver_;
};

// Whether the first component of `addr` is "dnsaddr".
[[nodiscard]] bool startsWithDNSADDR(const multiaddr::Multiaddr& addr);

}  // namespace p2p::swarm
