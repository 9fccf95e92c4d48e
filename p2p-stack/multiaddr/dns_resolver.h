#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::multiaddr {

// The name lookups a resolver needs, so tests can answer without a network. Implementations
// are thread-safe; calls block until the answer, the lookup's own time-out or, where the
// lookup can be interrupted, the end of `ctx` (then its cause is returned).
class DnsLookup {
 public:
  virtual ~DnsLookup() = default;
  // The addresses of `host`: 4 bytes for IPv4, 16 for IPv6, in the order the resolver gives.
  [[nodiscard]] virtual base::Result<std::vector<base::Bytes>> LookupIPAddr(
      const base::Context& ctx, std::string_view host) = 0;
  // The TXT records of `name`, each record's character strings joined; empty when the name
  // exists but has none.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                                         std::string_view name) = 0;
};

// Lookups through the system's resolver configuration (/etc/hosts, resolv.conf). The system
// calls cannot be interrupted: a context that ends during one makes its answer be dropped.
[[nodiscard]] std::shared_ptr<DnsLookup> SystemDnsLookup();

// Resolves a multiaddress whose first component is a DNS name:
// - dns4, dns6, dns: one address per IPv4, IPv6, or any address of the name, the name replaced
//   by an ip4 / ip6 component and the rest kept;
// - dnsaddr: the addresses in the "dnsaddr=" TXT records of "_dnsaddr.<name>"; when components
//   follow the name (usually /p2p/<id>), only records that end with those components.
// Any other address resolves to itself. Thread-safe.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<DnsLookup> lookup = SystemDnsLookup());

  [[nodiscard]] base::Result<std::vector<Multiaddr>> Resolve(const base::Context& ctx,
                                                             const Multiaddr& addr) const;

 private:
  [[nodiscard]] base::Result<std::vector<Multiaddr>> ResolveIp(const base::Context& ctx,
                                                               const Component& name,
                                                               const Multiaddr& rest) const;
  [[nodiscard]] base::Result<std::vector<Multiaddr>> ResolveDnsAddr(const base::Context& ctx,
                                                                    const Component& name,
                                                                    const Multiaddr& rest) const;
  std::shared_ptr<DnsLookup> lookup_;
};

}  // namespace p2p::multiaddr
