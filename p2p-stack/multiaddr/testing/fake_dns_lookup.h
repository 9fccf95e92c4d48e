/*
 * Stands in for DNS in tests and turns resolved addresses into comparable strings. A test fills
 * the public maps, and the lookups answer from them without looking at the context, so a cancelled
 * one still gets answers.
 */
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "p2p-stack/multiaddr/dns_resolver.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::multiaddr::testing {

// Answers from fixed tables; a name in neither table is an unknown host.
class FakeLookup final : public DnsLookup {
 public:
  std::map<std::string, std::vector<base::Bytes>> ips;
  std::map<std::string, std::vector<std::string>> txt;

  base::Result<std::vector<base::Bytes>> LookupIPAddr(const base::Context&,
                                                      std::string_view host) override {
    // A name mapped to an empty list succeeds with no addresses; only a missing key is an error.
    auto it = ips.find(std::string(host));
    if (it == ips.end()) return std::unexpected(base::Error("no such host"));
    return it->second;
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) override {
    auto it = txt.find(std::string(name));
    if (it == txt.end()) return std::unexpected(base::Error("no such host"));
    return it->second;
  }
};

// A failed result is recorded as a test failure and then gives an empty list, so the caller's own
// comparison still runs.
inline std::vector<std::string> Texts(const base::Result<std::vector<Multiaddr>>& addrs) {
  EXPECT_TRUE(addrs.has_value()) << addrs.error().Message();
  std::vector<std::string> out;
  for (const Multiaddr& a : addrs.value_or(std::vector<Multiaddr>{})) out.push_back(a.String());
  return out;
}

}  // namespace p2p::multiaddr::testing
