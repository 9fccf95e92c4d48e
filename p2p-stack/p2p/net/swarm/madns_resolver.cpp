/*
 * Resolves multiaddresses through the wrapped resolver and bounds how much comes back.
 * ResolveDNSAddr splits the answers into finished addresses and further "dnsaddr" names, calls
 * itself on the names with one level less, and filters by peer last; ResolveDNSComponent does a
 * single lookup.
 */
#include "p2p-stack/p2p/net/swarm/madns_resolver.h"

#include <algorithm>

#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"

namespace p2p::swarm {
namespace {

constexpr int kDnsaddrCode = 56;
constexpr int kP2PCode = 421;

}  // namespace

bool startsWithDNSADDR(const multiaddr::Multiaddr& addr) {
  // The empty check comes first because an empty address has no front component to read.
  return !addr.Empty() && addr.Components().front().Code() == kDnsaddrCode;
}

base::Result<std::vector<multiaddr::Multiaddr>> ResolverFromMaDNS::ResolveDNSAddr(
    const base::Context& ctx, const peer::ID& expected, const multiaddr::Multiaddr& addr,
    int recursion_limit, int output_limit) {
  // Checked before the recursion limit, so no output allowed gives an empty list even when
  // recursion is used up too.
  if (output_limit < 1) return std::vector<multiaddr::Multiaddr>{};
  if (recursion_limit < 1) return std::vector<multiaddr::Multiaddr>{addr};
  base::Result<std::vector<multiaddr::Multiaddr>> answers = resolver_->Resolve(ctx, addr);
  if (!answers) return std::unexpected(answers.error());
  if (static_cast<int>(answers->size()) > output_limit) answers->resize(output_limit);

  std::vector<multiaddr::Multiaddr> resolved;
  std::vector<multiaddr::Multiaddr> to_resolve;
  for (multiaddr::Multiaddr& a : *answers) {
    (startsWithDNSADDR(a) ? to_resolve : resolved).push_back(std::move(a));
  }
  const int n = static_cast<int>(to_resolve.size());
  for (int i = 0; i < n; ++i) {
    // Keeps one place free for each name still to come. With a limit of 3, one finished address
    // and two names, the first name gets 3 - 1 - 1 = 1 place.
    int limit = output_limit - static_cast<int>(resolved.size()) - (n - i - 1);
    base::Result<std::vector<multiaddr::Multiaddr>> more =
        ResolveDNSAddr(ctx, expected, to_resolve[i], recursion_limit - 1, limit);
    // A nested name that fails is left out of the result, while a failure of the outermost lookup
    // is returned as an error.
    if (!more) {
      Log().Warnf("failed to resolve dnsaddr {} {}: ", to_resolve[i], more.error().Message());
      continue;
    }
    resolved.insert(resolved.end(), more->begin(), more->end());
  }
  if (static_cast<int>(resolved.size()) > output_limit) resolved.resize(output_limit);

  // Runs after the limits, so the result may be shorter than allowed. Addresses that do not end in
  // a peer component are kept.
  if (!expected.Empty()) {
    std::erase_if(resolved, [&](const multiaddr::Multiaddr& a) {
      if (a.Empty() || a.Components().back().Code() != kP2PCode) return false;
      return peer::ID::FromBytes(a.Components().back().RawValue()) != expected;
    });
  }
  return resolved;
}

base::Result<std::vector<multiaddr::Multiaddr>> ResolverFromMaDNS::ResolveDNSComponent(
    const base::Context& ctx, const multiaddr::Multiaddr& addr, int output_limit) {
  base::Result<std::vector<multiaddr::Multiaddr>> answers = resolver_->Resolve(ctx, addr);
  if (!answers) return answers;
  // A negative limit counts as zero; passed to resize unchanged it would turn into a huge size.
  if (static_cast<int>(answers->size()) > std::max(output_limit, 0)) {
    answers->resize(std::max(output_limit, 0));
  }
  return answers;
}

}  // namespace p2p::swarm
