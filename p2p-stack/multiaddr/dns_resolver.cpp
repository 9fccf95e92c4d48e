/*
 * Replaces a leading DNS name in a multiaddress by what a lookup returns. Resolve looks at the
 * first component and hands it, with the components after it, to the IP or the TXT path. Lookup
 * errors are passed on, while answers that do not fit are left out, so a successful result can be
 * empty. There is one round of lookups: an address from a TXT record that itself starts with a
 * name is returned as it is.
 */
#include "p2p-stack/multiaddr/dns_resolver.h"

#include <algorithm>

#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::multiaddr {
namespace {

constexpr std::string_view kDnsAddrPrefix = "dnsaddr=";

// The size check must come first, or the iterator would start before the beginning. An empty
// suffix matches every address.
bool EndsWith(const Multiaddr& addr, const Multiaddr& suffix) {
  auto all = addr.Components();
  auto tail = suffix.Components();
  return tail.size() <= all.size() &&
         std::equal(tail.begin(), tail.end(), all.end() - static_cast<long>(tail.size()));
}

}  // namespace

Resolver::Resolver(std::shared_ptr<DnsLookup> lookup) : lookup_(std::move(lookup)) {}

base::Result<std::vector<Multiaddr>> Resolver::Resolve(const base::Context& ctx,
                                                       const Multiaddr& addr) const {
  auto [first, rest] = SplitFirst(addr);
  if (!first) return std::vector<Multiaddr>{};
  switch (first->Code()) {
    case kDns:
    case kDns4:
    case kDns6:
      return ResolveIp(ctx, *first, rest);
    case kDnsAddr:
      return ResolveDnsAddr(ctx, *first, rest);
    default:
      return std::vector<Multiaddr>{addr};
  }
}

base::Result<std::vector<Multiaddr>> Resolver::ResolveIp(const base::Context& ctx,
                                                         const Component& name,
                                                         const Multiaddr& rest) const {
  auto ips = lookup_->LookupIPAddr(ctx, name.Value());
  if (!ips) return std::unexpected(std::move(ips).error());
  std::vector<Multiaddr> out;
  for (const base::Bytes& ip : *ips) {
    const bool v4 = ip.size() == 4;
    // For kDns neither test applies, so both families pass.
    if ((name.Code() == kDns4 && !v4) || (name.Code() == kDns6 && v4)) continue;
    auto component = Component::FromRawValue(*ProtocolWithCode(v4 ? kIp4 : kIp6), ip);
    if (!component) continue;  // neither 4 nor 16 bytes: not an address
    out.push_back(Multiaddr(std::move(*component)).Encapsulate(rest));
  }
  return out;
}

base::Result<std::vector<Multiaddr>> Resolver::ResolveDnsAddr(const base::Context& ctx,
                                                              const Component& name,
                                                              const Multiaddr& rest) const {
  auto records = lookup_->LookupTXT(ctx, "_dnsaddr." + name.Value());
  if (!records) return std::unexpected(std::move(records).error());
  std::vector<Multiaddr> out;
  for (std::string_view record : *records) {
    if (!record.starts_with(kDnsAddrPrefix)) continue;
    // A record that does not parse is somebody else's mistake; the others still count.
    auto addr = Multiaddr::Parse(record.substr(kDnsAddrPrefix.size()));
    if (!addr || !EndsWith(*addr, rest)) continue;
    // `rest` is not appended, since EndsWith has just found it at the end of the record's address.
    out.push_back(std::move(*addr));
  }
  return out;
}

}  // namespace p2p::multiaddr
