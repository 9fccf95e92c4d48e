/*
 * Changes links, addresses and routes over routing netlink. Each operation fills the fixed header
 * of its kind, appends attributes and hands the finished bytes to Change, along with a text that
 * describes the operation. Adding and deleting an address or a route share one message builder and
 * differ in message type and flags, so a delete describes its target with the same fields as the
 * add.
 */
#include "base/netlink/rtnetlink_write.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <fmt/format.h>

#include "base/netlink/socket.h"

namespace zerla::netlink {

namespace {

// `change` masks `flags`: the kernel alters just the bits set in it. Up passes IFF_UP in both,
// down passes 0 and IFF_UP, and an MTU change passes 0 in both to leave the flags alone. Without
// NLM_F_CREATE, an index that matches no link is an error rather than a request for a new one.
base::Result<void> ChangeLink(int index, uint32_t flags, uint32_t change,
                              std::optional<uint32_t> mtu, std::string_view what) {
  MessageBuilder request(RTM_NEWLINK, 0);
  ifinfomsg header{};
  header.ifi_index = index;
  header.ifi_flags = flags;
  header.ifi_change = change;
  request.FixedHeader(header);
  if (mtu) request.PutU32(IFLA_MTU, *mtu);
  return Change(NETLINK_ROUTE, std::move(request).Finish(),
                fmt::format("{} of link {}", what, index));
}

}  // namespace

base::Result<void> SetLinkUp(int index) {
  return ChangeLink(index, IFF_UP, IFF_UP, std::nullopt, "set up");
}

base::Result<void> SetLinkDown(int index) {
  return ChangeLink(index, 0, IFF_UP, std::nullopt, "set down");
}

base::Result<void> SetLinkMTU(int index, uint32_t mtu) {
  return ChangeLink(index, 0, 0, mtu, fmt::format("set MTU {}", mtu));
}

base::Result<void> DeleteLink(int index) {
  MessageBuilder request(RTM_DELLINK, 0);
  ifinfomsg header{};
  header.ifi_index = index;
  request.FixedHeader(header);
  return Change(NETLINK_ROUTE, std::move(request).Finish(), fmt::format("delete link {}", index));
}

base::Bytes AddressMessage(uint16_t type, uint16_t flags, const Address& address) {
  MessageBuilder request(type, flags);
  ifaddrmsg header{};
  header.ifa_family = address.family;
  header.ifa_prefixlen = address.prefix_len;
  header.ifa_index = static_cast<uint32_t>(address.index);
  request.FixedHeader(header);
  // The same bytes go into both attributes, which means the address has no separate peer.
  request.PutBytes(IFA_LOCAL, address.address).PutBytes(IFA_ADDRESS, address.address);
  return std::move(request).Finish();
}

base::Result<void> AddAddress(const Address& address) {
  // NLM_F_EXCL makes the kernel refuse an address that already exists with EEXIST.
  return Change(NETLINK_ROUTE, AddressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, address),
                fmt::format("add address to link {}", address.index));
}

base::Result<void> DeleteAddress(const Address& address) {
  return Change(NETLINK_ROUTE, AddressMessage(RTM_DELADDR, 0, address),
                fmt::format("delete address from link {}", address.index));
}

// Table 254 goes into both the header and RTA_TABLE; table 10000 leaves RT_TABLE_UNSPEC in the
// header and only the attribute names it. Optional fields that are not set are left out instead of
// being sent as zeros.
base::Bytes RouteMessage(uint16_t type, uint16_t flags, const Route& route) {
  MessageBuilder request(type, flags);
  rtmsg header{};
  header.rtm_family = route.family;
  header.rtm_dst_len = route.dst_len;
  // Tables above 255 do not fit the header; the attribute below names them.
  header.rtm_table =
      route.table < 256 ? static_cast<uint8_t>(route.table) : uint8_t{RT_TABLE_UNSPEC};
  header.rtm_type = route.type;
  header.rtm_scope = route.scope;
  header.rtm_protocol = route.protocol;
  // Only the flag a caller may ask for: the kernel refuses the ones it reports about a route's
  // state (dead, link down), which a listed route may carry.
  header.rtm_flags = route.flags & RTNH_F_ONLINK;
  request.FixedHeader(header);
  request.PutU32(RTA_TABLE, route.table);
  if (route.dst) request.PutBytes(RTA_DST, *route.dst);
  if (route.gateway) request.PutBytes(RTA_GATEWAY, *route.gateway);
  if (route.prefsrc) request.PutBytes(RTA_PREFSRC, *route.prefsrc);
  if (route.oif) request.PutU32(RTA_OIF, static_cast<uint32_t>(*route.oif));
  // Metric 0 counts as not given. In a delete, leaving it out means the metric does not narrow the
  // match.
  if (route.priority != 0) request.PutU32(RTA_PRIORITY, route.priority);
  return std::move(request).Finish();
}

base::Result<void> AddRoute(const Route& route) {
  return Change(NETLINK_ROUTE, RouteMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route),
                fmt::format("add route to table {}", route.table));
}

base::Result<void> DeleteRoute(const Route& route) {
  return Change(NETLINK_ROUTE, RouteMessage(RTM_DELROUTE, 0, route),
                fmt::format("delete route from table {}", route.table));
}

}  // namespace zerla::netlink
