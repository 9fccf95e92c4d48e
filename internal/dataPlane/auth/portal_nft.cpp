/*
 * Turns the portal into text for the nft program and runs it through FilterOps. Enable has
 * EnableScript check the addresses and write one script, which Run hands over whole; CreateSet and
 * AddEntry send short commands in the same way, and Disable sends one per chain or set. No portal
 * state is kept here: what exists is what the table in the kernel holds. The order inside the
 * script matters, since a rule can name only a set or chain that was added before it.
 */
#include "internal/dataPlane/auth/portal_nft.h"

#include <arpa/inet.h>

#include <cctype>

#include <fmt/format.h>

#include "internal/dataPlane/auth/portal.h"

namespace zerla::auth::nft {
namespace {

// kChains below keeps views into these strings, so they must stay defined above it and unchanged.
const std::string kWhiteList = fmt::format("{}WL", kChainPrefix);
const std::string kForward = fmt::format("{}FORWARD", kChainPrefix);
const std::string kOutput = fmt::format("{}OUTPUT", kChainPrefix);
const std::string kPrerouting = fmt::format("{}PREROUTING", kChainPrefix);
const std::string kNatOutput = fmt::format("{}NAT-OUTPUT", kChainPrefix);

// The base chains first: they jump to the white list, which can go only once nothing does.
const std::string_view kChains[] = {kForward, kOutput, kPrerouting, kNatOutput, kWhiteList};

bool IsIPv4(std::string_view text) {
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// "aa:bb:cc:dd:ee:ff", as the ARP table shows it.
bool IsMAC(std::string_view text) {
  // Six pairs of digits and five colons make 17 characters; the colons stand at 2, 5, 8, 11 and
  // 14, where i % 3 is 2.
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool colon = i % 3 == 2;
    if (colon ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Checks the shape alone, one to five digits, which leaves no room for a space or another nft
// word.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

base::Result<std::string_view> NftType(std::string_view ipset_type) {
  if (ipset_type == "hash:ip") return "ipv4_addr";
  if (ipset_type == "hash:ip,mac") return "ipv4_addr . ether_addr";
  return std::unexpected(base::Errorf("unsupported set type {}", ipset_type));
}

// Each command ends in a newline so that scripts can be joined from them. With 0 the set gets no
// timeout flag, and its entries stay until they or the set are removed.
std::string SetCommand(std::string_view name, std::string_view type, uint64_t timeout) {
  if (timeout == 0) return fmt::format("add set {} {} {{ type {}; }}\n", kTable, name, type);
  return fmt::format("add set {} {} {{ type {}; flags timeout; timeout {}s; }}\n", kTable, name,
                     type, timeout);
}

// Folds two failures into one: nft could not be run, or it ran and exited non-zero, in which case
// its output becomes the message.
base::Result<void> Run(FilterOps& ops, const std::string& script) {
  auto ran = ops.Nft({script});
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_status != 0) return std::unexpected(base::Errorf("nft: {}", ran->output));
  return {};
}

}  // namespace

base::Result<std::string> EnableScript(const Targets& t, uint64_t timeout) {
  // The texts become nft syntax: each must be what it claims, or it could carry words of its own.
  if (!IsIPv4(t.tunnel_ip) || !IsPort(t.http_port)) {
    return std::unexpected(base::Errorf("invalid portal address {}:{}", t.tunnel_ip, t.http_port));
  }
  std::string s = SetCommand(kIPMACSet, "ipv4_addr . ether_addr", timeout);
  s += SetCommand(kIPSet, "ipv4_addr", timeout);
  // Matches within one rule must all hold, so a packet is caught only when its source is in
  // neither set; an entry in either one lets the device by.
  const std::string ip_set = fmt::format("ip saddr != @{}", kIPSet);
  const std::string both_sets = fmt::format("{} ip saddr . ether saddr != @{}", ip_set, kIPMACSet);
  auto rule = [&](std::string_view chain, std::string_view text) {
    s += fmt::format("add rule {} {} {}\n", kTable, chain, text);
  };
  s += fmt::format("add chain {} {}\n", kTable, kWhiteList);
  rule(kWhiteList, fmt::format("ip daddr {} tcp dport {} accept", t.tunnel_ip, t.http_port));
  rule(kWhiteList, "udp dport 53 accept");
  // TCP is answered with a reset here, before the general rejects of the next loop can take it.
  for (const std::string& d : t.destinations) {
    rule(kWhiteList, fmt::format("ip daddr {} meta l4proto tcp reject with tcp reset", d));
  }
  for (const std::string& d : t.destinations)
    rule(kWhiteList, fmt::format("ip daddr {} reject", d));

  // Locally made packets have no source MAC; for them only the address set counts.
  for (auto [chain, hook, sets] :
       {std::tuple{kForward, "forward", both_sets}, std::tuple{kOutput, "output", ip_set}}) {
    s += fmt::format("add chain {} {} {{ type filter hook {} priority -1; policy accept; }}\n",
                     kTable, chain, hook);
    // Packets of connections already under way skip the set lookup, so an entry that ends stops
    // new connections, not running ones.
    rule(chain, fmt::format("oifname \"{}\" ct state established,related accept", kTunnelDevice));
    rule(chain, fmt::format("oifname \"{}\" {} jump {}", kTunnelDevice, sets, kWhiteList));
  }
  for (auto [chain, hook, sets] : {std::tuple{kPrerouting, "prerouting", both_sets},
                                   std::tuple{kNatOutput, "output", ip_set}}) {
    s += fmt::format("add chain {} {} {{ type nat hook {} priority -101; policy accept; }}\n",
                     kTable, chain, hook);
    // Keeps TCP to the node itself from being redirected: without it, a connection to another port
    // of the tunnel address would match the tunnel's network below and land on the web server.
    rule(chain, fmt::format("ip daddr {} meta l4proto tcp return", t.tunnel_ip));
    for (const std::string& d : t.destinations) {
      rule(chain, fmt::format("ip daddr {} meta l4proto tcp {} dnat ip to {}:{}", d, sets,
                              t.tunnel_ip, t.http_port));
    }
  }
  return s;
}

// The script appends its rules, so running it over chains that still exist would double them;
// Disable has to come first.
base::Result<void> Enable(FilterOps& ops, const Targets& t, uint64_t timeout) {
  auto script = EnableScript(t, timeout);
  if (!script) return std::unexpected(script.error());
  return Run(ops, *script);
}

void Disable(FilterOps& ops) {
  // One run each: a transaction stops at the first thing that is not there.
  for (std::string_view chain : kChains) {
    (void)Run(ops, fmt::format("flush chain {0} {1}; delete chain {0} {1}", kTable, chain));
  }
  // Sets go after the chains, because nft refuses to delete a set that a rule still uses.
  for (std::string_view set : {kIPMACSet, kIPSet}) {
    (void)Run(ops, fmt::format("delete set {} {}", kTable, set));
  }
}

base::Result<void> CreateSet(FilterOps& ops, std::string_view name, std::string_view type,
                             uint64_t timeout) {
  auto nft_type = NftType(type);
  if (!nft_type) return std::unexpected(nft_type.error());
  // A set that exists is kept as it is, like ipset's -exist: nft refuses an "add" that differs
  // from it, say in its time-out.
  if (Run(ops, fmt::format("list set {} {}", kTable, name))) return {};
  return Run(ops, SetCommand(name, *nft_type, timeout));
}

base::Result<void> AddEntry(FilterOps& ops, std::string_view set, std::string_view entry) {
  const size_t comma = entry.find(',');
  const std::string_view ip = entry.substr(0, comma);
  const std::string_view mac = comma == entry.npos ? "" : entry.substr(comma + 1);
  if (!IsIPv4(ip) || (comma != entry.npos && !IsMAC(mac))) {
    return std::unexpected(base::Errorf("invalid set entry {:?}", entry));
  }
  const std::string element = mac.empty() ? std::string(ip) : fmt::format("{} . {}", ip, mac);
  return Run(ops, fmt::format("add element {} {} {{ {} }}", kTable, set, element));
}

}  // namespace zerla::auth::nft
