/*
 * Carries out the portal's changes on the host. Chains and rules are handed to the firewall
 * module's iptables functions, ipset and nft run as programs, and sets are destroyed and tracked
 * connections deleted over netlink. Each netlink operation opens its own socket, and the object
 * has no fields, so calls share no state here. Failing to open the socket is an error for the
 * caller, while the results of the single requests are dropped.
 */
#include "internal/dataPlane/auth/filter_ops.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include <array>
#include <cerrno>

#include "base/netlink/nfnetlink.h"
#include "base/netlink/socket.h"
#include "internal/firewallMgmt/nftables_rules.h"
#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::auth {
namespace {

// Upper bound for one run of ipset or nft.
constexpr base::Duration kProgramTimeout = std::chrono::seconds(30);

// The original source of a tracked connection, when it is IPv4.
std::optional<std::array<uint8_t, 4>> OriginalSource(const netlink::AttributeList& attrs) {
  // The address sits two levels down: original tuple, then its IP part, then the IPv4 source. A
  // level that is absent, as the IPv4 source is for an IPv6 connection, ends the search with
  // nullopt.
  auto tuple = attrs.Nested(CTA_TUPLE_ORIG);
  if (!tuple) return std::nullopt;
  auto ip = tuple->Nested(CTA_TUPLE_IP);
  if (!ip) return std::nullopt;
  const netlink::Attribute* src = ip->Find(CTA_IP_V4_SRC);
  // The length is checked before the four bytes are read, since the attribute's size comes from
  // the message.
  if (src == nullptr || src->data.size() != 4) return std::nullopt;
  return std::array<uint8_t, 4>{src->data[0], src->data[1], src->data[2], src->data[3]};
}

// Deletes the entries whose original source is `source`: a dump, then one deletion per match by
// its original tuple. Entries that end meanwhile are simply gone.
void DeleteFrom(netlink::Socket& sock, const std::array<uint8_t, 4>& source) {
  // The dump covers all IPv4 entries; the choice by source is made in the loop below.
  auto dump = sock.Dump(
      netlink::NfMessage(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_GET, NFPROTO_IPV4, 0).Finish());
  if (!dump) return;
  for (const netlink::Message& entry : *dump) {
    auto attrs = entry.Attributes(netlink::kNfGenHeaderSize);
    // An entry without an IPv4 source gives nullopt, which is unequal to every address, so it is
    // skipped like any other client's.
    if (!attrs || OriginalSource(*attrs) != source) continue;
    const netlink::Attribute* tuple = attrs->Find(CTA_TUPLE_ORIG);
    auto request = netlink::NfMessage(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_DELETE, NFPROTO_IPV4, 0);
    // The tuple goes back byte for byte as it was dumped, so it names exactly this connection,
    // ports and protocol included.
    request.PutBytes(CTA_TUPLE_ORIG | NLA_F_NESTED, tuple->data);
    // The same tuple can exist in several conntrack zones; without the zone the kernel would look
    // for the entry in the default one.
    if (const netlink::Attribute* zone = attrs->Find(CTA_ZONE))
      request.PutBytes(CTA_ZONE, zone->data);
    (void)sock.Request(std::move(request).Finish());
  }
}

class Host final : public FilterOps {
 public:
  base::Result<void> Chain(std::string_view action, std::string_view table,
                           std::string_view chain) override {
    return firewallMgmt::IptablesChain(action, table, chain);
  }
  base::Result<void> Rule(std::string_view action, std::string_view table, std::string_view chain,
                          std::string_view rule) override {
    return firewallMgmt::IptablesRule(action, table, chain, rule);
  }
  base::Result<util::CmdOutput> Ipset(const std::vector<std::string>& args) override {
    return util::RunCmd("ipset", args, kProgramTimeout);
  }
  base::Result<util::CmdOutput> Nft(const std::vector<std::string>& args) override {
    return util::RunCmd("nft", args, kProgramTimeout);
  }
  base::Result<void> DestroySets(const std::vector<std::string>& names) override {
    auto sock = netlink::Socket::Open(NETLINK_NETFILTER);
    if (!sock) return std::unexpected(sock.error());
    // One request per name, with its result dropped, so a set that does not exist does not keep
    // the later ones from being destroyed.
    for (const std::string& name : names) {
      auto request = netlink::NfMessage(NFNL_SUBSYS_IPSET, IPSET_CMD_DESTROY, NFPROTO_IPV4, 0);
      request.PutU8(IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL).PutString(IPSET_ATTR_SETNAME, name);
      (void)sock->Request(std::move(request).Finish());
    }
    return {};
  }
  base::Result<void> FlushConntrack(const std::optional<std::string>& source) override {
    auto sock = netlink::Socket::Open(NETLINK_NETFILTER);
    if (!sock) return std::unexpected(base::Errorf("failed to dial conntrack: {}", sock.error()));
    // A delete request that carries no tuple makes the kernel flush the table, and the unspecified
    // family covers IPv4 and IPv6 together.
    if (!source) {
      (void)sock->Request(
          netlink::NfMessage(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_DELETE, NFPROTO_UNSPEC, 0)
              .Finish());
      return {};
    }
    std::array<uint8_t, 4> address{};
    // inet_pton writes network byte order, the same order as the dumped attribute, so the arrays
    // compare directly. A source that is not dotted IPv4 deletes nothing and still counts as
    // success.
    if (::inet_pton(AF_INET, source->c_str(), address.data()) != 1) return {};
    DeleteFrom(*sock, address);
    return {};
  }
  bool FW4() override { return firewallMgmt::CheckFW4Support(); }
};

}  // namespace

FilterOps& HostFilterOps() {
  // Made on first use and never deleted, so the reference stays valid even while other static
  // objects are being destroyed at exit.
  static Host* host = new Host();
  return *host;
}

}  // namespace zerla::auth
