#pragma once

#include <string>
#include <vector>

namespace zerla::firewallMgmt::testing {

// The host's packet filter as its own command-line tools show it, for namespace tests.

// Runs `nft` / `iptables` with `args` and fails the test unless it exits 0.
void Nft(const std::vector<std::string>& args);
void Iptables(const std::vector<std::string>& args);

// The table "fw4" of family inet with the base chain "input", as the host firewall has it.
void MakeFw4();

// The rules of a chain in order, one line each: `iptables -t filter -S chain` without its "-N"
// / "-P" line, or the rule lines of `nft list chain inet fw4 chain`. Empty when the chain is
// missing.
std::vector<std::string> IptablesRules(const std::string& chain);
// As above, for a chain of another iptables table ("mangle", "nat").
std::vector<std::string> IptablesRules(const std::string& table, const std::string& chain);
std::vector<std::string> NftRules(const std::string& chain);

// Deletes the rule of `chain` in inet fw4 that nft lists as `rule` (a line of NftRules); fails
// the test when there is none.
void NftDeleteRule(const std::string& chain, const std::string& rule);

}  // namespace zerla::firewallMgmt::testing
