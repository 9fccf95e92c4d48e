/*
 * Builds a test network whose nodes, each behind its own masquerading router, share a relay but
 * cannot reach one another by UDP. Make sets up the public segment and the relay first, then a
 * router, a private subnet and the packet rules for each node. NewRelay and NewNode start hosts in
 * those namespaces afterwards, on the addresses Make assigned.
 */
#include "internal/dataPlane/p2p/testing/relayed_nodes.h"

#include <fmt/format.h>

namespace zerla::p2p::testing {
namespace {

std::string RouterAddress(int i) { return fmt::format("20.0.0.{}", i + 2); }

}  // namespace

base::Result<std::unique_ptr<RelayedNodes>> RelayedNodes::Make(int nodes) {
  std::unique_ptr<RelayedNodes> net(new RelayedNodes());
  auto& f = net->netns_;
  auto wan = f.AddNamespace("wan");
  if (!wan) return std::unexpected(wan.error());
  auto relay = f.AddNamespace("relay");
  if (!relay) return std::unexpected(relay.error());
  net->relay_ = *relay;
  // The calls run in the order written: the bridge and the veth pair must exist before their ends
  // can be joined, addressed or brought up.
  for (auto r :
       {f.AddBridge(*wan, "br0"), f.LinkUp(*wan, "br0"), f.AddVeth(*relay, "eth0", *wan, "prelay"),
        f.SetMaster(*wan, "prelay", "br0"), f.LinkUp(*wan, "prelay"),
        f.AddAddress(*relay, "eth0", "20.0.0.1/24"), f.LinkUp(*relay, "eth0")}) {
    if (!r) return std::unexpected(r.error());
  }
  for (int i = 0; i < nodes; ++i) {
    auto router = f.AddNamespace(fmt::format("nat{}", i));
    if (!router) return std::unexpected(router.error());
    auto node = f.AddNamespace(fmt::format("node{}", i));
    if (!node) return std::unexpected(node.error());
    const std::string port = fmt::format("pnat{}", i);
    // i = 1 gives 10.81.0, with .1 for the router and .2 for the node. The octet must not pass
    // 255, so i can be at most 175.
    const std::string lan = fmt::format("10.{}.0", 80 + i);
    for (auto r : {f.AddVeth(*router, "wan0", *wan, port), f.SetMaster(*wan, port, "br0"),
                   f.LinkUp(*wan, port), f.AddAddress(*router, "wan0", RouterAddress(i) + "/24"),
                   f.LinkUp(*router, "wan0"), f.AddVeth(*router, "lan0", *node, "eth0"),
                   f.AddAddress(*router, "lan0", lan + ".1/24"), f.LinkUp(*router, "lan0"),
                   f.AddAddress(*node, "eth0", lan + ".2/24"), f.LinkUp(*node, "eth0")}) {
      if (!r) return std::unexpected(r.error());
    }
    // Added only now because the kernel refuses a gateway it cannot reach over a link that is up.
    std::vector<std::vector<std::string>> commands = {
        {"ip", "route", "add", "default", "via", lan + ".1"},
    };
    for (auto& argv : commands) {
      if (auto r = f.Exec(*node, argv); !r) return std::unexpected(r.error());
    }
    // Masquerading gives packets leaving by wan0 the router's segment address, so the relay can
    // answer without a route to the private subnets. The pre chain has priority raw, which comes
    // before connection tracking.
    commands = {
        {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"nft", "add", "table", "ip", "zt"},
        {"nft", "add", "chain", "ip", "zt", "post",
         "{ type nat hook postrouting priority srcnat ; }"},
        {"nft", "add", "rule", "ip", "zt", "post", "oifname", "wan0", "masquerade"},
        {"nft", "add", "chain", "ip", "zt", "pre",
         "{ type filter hook prerouting priority raw ; }"},
        {"nft", "add", "chain", "ip", "zt", "out",
         "{ type filter hook postrouting priority filter ; }"},
    };
    for (int other = 0; other < nodes; ++other) {
      if (other == i) continue;
      commands.push_back({"nft", "add", "rule", "ip", "zt", "pre", "ip", "saddr",
                          RouterAddress(other), "meta", "l4proto", "udp", "drop"});
      commands.push_back({"nft", "add", "rule", "ip", "zt", "out", "ip", "daddr",
                          RouterAddress(other), "meta", "l4proto", "udp", "drop"});
    }
    for (auto& argv : commands) {
      if (auto r = f.Exec(*router, argv); !r) return std::unexpected(r.error());
    }
    // One entry per pass keeps the index equal to i, which NodeNamespace relies on.
    net->nodes_.push_back(*node);
  }
  return net;
}

base::Result<NetnsNode> RelayedNodes::NewRelay(::p2p::crypto::PrivKeyPtr key) {
  return NewNetnsNode(netns_, relay_, kRelayListen, /*relay_transport=*/false, std::move(key));
}

base::Result<NetnsNode> RelayedNodes::NewNode(int i) {
  // Must match the address Make puts on the node's eth0, or the host cannot listen.
  return NewNetnsNode(netns_, NodeNamespace(i),
                      fmt::format("/ip4/10.{}.0.2/udp/4001/quic-v1", 80 + i),
                      /*relay_transport=*/true);
}

}  // namespace zerla::p2p::testing
