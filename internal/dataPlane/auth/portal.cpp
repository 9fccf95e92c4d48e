/*
 * Switches the captive portal on and off and keeps its sets. Enable clears earlier state, creates
 * both sets, builds the rule values from the node's and peers' configuration, applies the rules
 * and finally marks the portal as on; Disable takes the same pieces away. CreateSet and AddEntry
 * also serve single logins. Where the host uses the fw4 table, the work goes to the nft functions
 * instead. The on flag and the time-out are process-wide atomics that other code reads through
 * PortalOn and PortalTimeout.
 */
#include "internal/dataPlane/auth/portal.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/dataPlane/auth/portal_nft.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/tool/subnet.h"

namespace zerla::auth {
namespace {

// Time-out for the entries of newly created sets, 0 for none. Armed stores it as its last step, so
// it is that of the last Enable that ran to the end.
std::atomic<uint64_t> portal_timeout{0};
std::atomic<bool> portal_on{false};

const std::string kWhiteList = fmt::format("{}WL", kChainPrefix);
const std::string kRedirect = fmt::format("{}REDIRECT", kChainPrefix);
// Lets the answers of connections that are already allowed back out.
const std::string kEstablished =
    fmt::format("-o {} -m state --state ESTABLISHED,RELATED -j ACCEPT", kTunnelDevice);
const std::string kJumpToRedirect = fmt::format("-j {}", kRedirect);

// The data plane's filter chains, which take the jumps to the white list.
const std::string kOutputChain = "ZERLAAGENT-DP-OUTPUT";
const std::string kForwardChain = "ZERLAAGENT-DP-FORWARD";

// Matches traffic leaving through the tunnel whose source is not in the address set. ApplyRules
// and Disable both take the text from here, because a rule is deleted by repeating it exactly.
std::string OutputJump() {
  return fmt::format("-o {} -m set ! --match-set {} src,src -j {}", kTunnelDevice, kIPSet,
                     kWhiteList);
}
// Forwarded traffic can come from LAN devices, which are authorized by address and MAC address, so
// the jump is taken only when neither set holds the source.
std::string ForwardJump() {
  return fmt::format("-o {} -m set ! --match-set {} src,src -m set ! --match-set {} src,src -j {}",
                     kTunnelDevice, kIPMACSet, kIPSet, kWhiteList);
}

// The values the rules are built from.
struct Targets {
  std::string tunnel_ip;              // T
  std::string tunnel_net;             // N
  std::string http_port;              // P
  std::string destinations;           // D
  std::vector<std::string> networks;  // D as a list
};

// Each subnet is parsed and written back out: the texts come from the controller, the API and
// the neighbours, and an unchecked one could carry rule words of its own.
void AppendNetworks(std::string_view list, std::vector<std::string>& out) {
  size_t start = 0;
  // For "a,b" the first pass takes "a" and moves start to 2; the second finds no comma, takes "b"
  // and stops. With <= a trailing comma yields one last empty item, which must then pass the
  // parser like any other.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    // Texts that do not parse and IPv6 subnets are left out without an error, so one bad entry
    // does not block the others.
    if (auto net = tool::ParseCIDR(item); net && net->ip.size() == 4) out.push_back(net->String());
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

base::Result<Targets> BuildTargets() {
  std::vector<std::string> lan;
  for (const cfg::PeerCfg& peer : cfg::GetPeerCfgList()) {
    if (!peer.LAN.empty()) AppendNetworks(peer.LAN, lan);
  }
  auto own = cfg::GetCfg();
  if (!own) return std::unexpected(own.error());
  auto net = tool::ParseCIDR(own->IpAddr);
  // Unlike a peer's subnet, the node's own address is required: the portal's address and the
  // tunnel network both come from it.
  if (!net || net->ip.size() != 4) {
    return std::unexpected(base::Error(
        fmt::format("invalid tunnel address {:?}: want an IPv4 address with prefix", own->IpAddr)));
  }
  Targets t;
  t.tunnel_ip = own->IpAddr.substr(0, own->IpAddr.find('/'));
  t.tunnel_net = net->String();
  t.http_port = config::RuntimeConfig().MgmtPortHttp;
  // The tunnel network is always added, so the list of destinations is never empty, even without
  // peers.
  lan.push_back(t.tunnel_net);
  // Joined with commas and no spaces, the form iptables takes after -d. The list is moved into
  // `networks` only after this loop has read it.
  for (size_t i = 0; i < lan.size(); ++i) t.destinations += (i ? "," : "") + lan[i];
  t.networks = std::move(lan);
  return t;
}

// The order of the calls matters, since a rule inserted first lands above those already there. The
// white list thus reads: accept the portal's page, accept DNS over UDP, reset other TCP, reject
// the rest. In the filter chains the rule for established connections ends up above the jump. In
// the nat chain the RETURN for the node's own address ends up above the DNAT, which would
// otherwise catch it too, as the address lies in the tunnel network. The chains come before the
// jumps that name them.
void ApplyRules(FilterOps& ops, const Targets& t) {
  (void)ops.Chain("add", "filter", kWhiteList);
  (void)ops.Rule("add", "filter", kWhiteList, "--protocol udp --dport 53 --jump ACCEPT");
  (void)ops.Rule("add", "filter", kWhiteList,
                 fmt::format("-p tcp -m set ! --match-set {} src,src -m set ! --match-set {} "
                             "src,src -d {} --jump REJECT --reject-with tcp-reset",
                             kIPMACSet, kIPSet, t.destinations));
  (void)ops.Rule("add", "filter", kWhiteList,
                 fmt::format("-m set ! --match-set {} src,src -m set ! --match-set {} src,src "
                             "-d {} --jump REJECT",
                             kIPMACSet, kIPSet, t.destinations));
  (void)ops.Rule("insertfirst", "filter", kWhiteList,
                 fmt::format("-d {} -p tcp --dport {} -j ACCEPT", t.tunnel_ip, t.http_port));
  (void)ops.Rule("insertfirst", "filter", kOutputChain, OutputJump());
  (void)ops.Rule("insertfirst", "filter", kOutputChain, kEstablished);
  (void)ops.Rule("insertfirst", "filter", kForwardChain, ForwardJump());
  (void)ops.Rule("insertfirst", "filter", kForwardChain, kEstablished);
  (void)ops.Chain("add", "nat", kRedirect);
  (void)ops.Rule("insertfirst", "nat", kRedirect,
                 fmt::format("-m set ! --match-set {} src,src -m set ! --match-set {} src,src -d "
                             "{} --protocol tcp --jump DNAT --to-destination {}:{}",
                             kIPMACSet, kIPSet, t.destinations, t.tunnel_ip, t.http_port));
  (void)ops.Rule("insertfirst", "nat", kRedirect,
                 fmt::format("-p tcp -d {} -j RETURN", t.tunnel_ip));
  (void)ops.Rule("insertfirst", "nat", "PREROUTING", kJumpToRedirect);
  (void)ops.Rule("insertfirst", "nat", "OUTPUT", kJumpToRedirect);
}

// "ipset v7.17, protocol version: 7" -> 7
std::optional<int> IpsetMajor(std::string_view output) {
  // In "ipset v7.17" the space is at 5, so parsing starts at 7, reads 7 and stops at the dot. Text
  // without " v", or without a digit right after it, gives nullopt.
  const size_t v = output.find(" v");
  if (v == std::string_view::npos) return std::nullopt;
  int major = 0;
  const char* begin = output.data() + v + 2;
  auto [end, ec] = std::from_chars(begin, output.data() + output.size(), major);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return major;
}

// The rules are in place: the portal is on. Open connections of devices that are now unauthorized
// are ended, so they meet the rules.
base::Result<void> Armed(FilterOps& ops, uint64_t timeout) {
  portal_on.store(true);
  // Without a source every tracked connection goes, not just those of one client, as the sets have
  // just been created anew and hold no device.
  if (auto flushed = ops.FlushConntrack(std::nullopt); !flushed) return flushed;
  portal_timeout.store(timeout);
  return {};
}

base::Result<void> EnableFW4(FilterOps& ops, uint64_t timeout) {
  auto targets = BuildTargets();
  if (!targets) return std::unexpected(targets.error());
  const nft::Targets t{targets->tunnel_ip, targets->http_port, targets->networks};
  // A failure may leave part of the table behind, so Disable removes it before the error is
  // returned.
  if (auto made = nft::Enable(ops, t, timeout); !made) {
    (void)Disable(ops);
    return made;
  }
  return Armed(ops, timeout);
}

}  // namespace

uint64_t PortalTimeout() { return portal_timeout.load(); }

bool PortalOn() { return portal_on.load(); }

bool IpsetReady(FilterOps& ops) {
  // With fw4 the sets are kept by nft, so it is enough that nft runs; the ipset program is not
  // asked for.
  if (ops.FW4()) {
    auto ran = ops.Nft({"--version"});
    return ran && ran->exit_status == 0;
  }
  auto ran = ops.Ipset({"version"});
  if (!ran || ran->exit_status != 0) return false;
  auto major = IpsetMajor(ran->output);
  // An output whose version cannot be read counts as not ready, the same as a major version below
  // 6.
  return major && *major >= 6;
}

base::Result<void> CreateSet(FilterOps& ops, std::string_view name, std::string_view type,
                             uint64_t timeout) {
  if (ops.FW4()) return nft::CreateSet(ops, name, type, timeout);
  std::vector<std::string> args = {"create", std::string(name), std::string(type)};
  // 0 leaves the option out, so the entries do not expire. With 60 the command is: create NAME
  // TYPE timeout 60 -exist.
  if (timeout > 0) {
    args.push_back("timeout");
    args.push_back(fmt::to_string(timeout));
  }
  // Makes creating a set that already exists with the same settings a success, so every login may
  // call this.
  args.push_back("-exist");
  auto ran = ops.Ipset(args);
  if (!ran) return std::unexpected(ran.error());
  // A run that ended with a bad status is still a result, so the status needs its own check; the
  // program's output becomes part of the message.
  if (ran->exit_status != 0) {
    return std::unexpected(base::Error(fmt::format("ipset create {}: {}", name, ran->output)));
  }
  return {};
}

base::Result<void> AddEntry(FilterOps& ops, std::string_view set, std::string_view entry) {
  if (ops.FW4()) return nft::AddEntry(ops, set, entry);
  // With -exist, adding an entry again is no error, so a device may log in a second time.
  auto ran = ops.Ipset({"add", std::string(set), std::string(entry), "-exist"});
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_status != 0) {
    return std::unexpected(
        base::Error(fmt::format("ipset add {} {}: {}", set, entry, ran->output)));
  }
  return {};
}

base::Result<void> Enable(uint64_t timeout, FilterOps& ops) {
  // Checked before anything is changed, so a host without a usable program is left as it was.
  if (!IpsetReady(ops)) return std::unexpected(base::Error(std::string(kIpsetMissing)));
  (void)Disable(ops);
  if (ops.FW4()) return EnableFW4(ops, timeout);
  // The sets must exist before ApplyRules, because iptables refuses a rule whose --match-set names
  // an unknown set. A failure at either set removes what has been made so far.
  for (auto [name, type] : {std::pair{kIPMACSet, "hash:ip,mac"}, std::pair{kIPSet, "hash:ip"}}) {
    if (auto made = CreateSet(ops, name, type, timeout); !made) {
      (void)Disable(ops);
      return made;
    }
  }
  auto targets = BuildTargets();
  // The configuration can be unusable even though the sets were made, so they are removed again
  // here as well.
  if (!targets) {
    (void)Disable(ops);
    return std::unexpected(targets.error());
  }
  ApplyRules(ops, *targets);
  return Armed(ops, timeout);
}

// Also serves Enable, both as the clean start and as the way back after a failure, so it must cope
// with pieces that are absent: the results of the single steps are dropped. The jumps are deleted
// before their chains, since iptables does not delete a chain that is still referenced.
base::Result<void> Disable(FilterOps& ops) {
  if (!IpsetReady(ops)) return std::unexpected(base::Error(std::string(kIpsetMissing)));
  portal_on.store(false);
  if (ops.FW4()) {
    nft::Disable(ops);
    return {};
  }
  (void)ops.Chain("clear", "filter", kWhiteList);
  (void)ops.Rule("delete", "filter", "FORWARD", fmt::format("-j {}", kWhiteList));
  (void)ops.Rule("delete", "filter", kOutputChain, OutputJump());
  (void)ops.Rule("delete", "filter", kOutputChain, kEstablished);
  (void)ops.Rule("delete", "filter", kForwardChain, ForwardJump());
  (void)ops.Rule("delete", "filter", kForwardChain, kEstablished);
  (void)ops.Chain("delete", "filter", kWhiteList);
  (void)ops.Chain("clear", "nat", kRedirect);
  (void)ops.Rule("delete", "nat", "PREROUTING", kJumpToRedirect);
  (void)ops.Rule("delete", "nat", "OUTPUT", kJumpToRedirect);
  (void)ops.Chain("delete", "nat", kRedirect);
  // The sets go last, because the kernel does not destroy a set that a rule still uses.
  return ops.DestroySets({std::string(kIPMACSet), std::string(kIPSet)});
}

}  // namespace zerla::auth
