/*
 * Asks the kernel for links, routes and addresses over routing netlink and decodes the replies.
 * Each query opens a route socket, sends a request that starts with the fixed header of its kind,
 * and passes replies of the matching type to a Parse function. Those functions first check and
 * copy the fixed header, then read the attributes behind it. The list queries narrow the dump
 * themselves after decoding, and one reply that cannot be decoded fails the whole call.
 */
#include "base/netlink/rtnetlink.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

#include <fmt/format.h>

#include "base/netlink/socket.h"

namespace zerla::netlink {

namespace {

// Copies the header out with memcpy, so the payload needs no particular alignment. Extra bytes are
// fine, since attributes follow; `what` only names the message in the error.
template <typename T>
base::Result<T> FixedHeader(const Message& message, std::string_view what) {
  T header{};
  if (message.payload.size() < sizeof header) {
    return std::unexpected(base::Error(fmt::format("{} message: need {} bytes, have {}", what,
                                                   sizeof header, message.payload.size())));
  }
  std::memcpy(&header, message.payload.data(), sizeof header);
  return header;
}

// Reads a value in host byte order. A missing attribute and one shorter than T both give nullopt,
// so callers cannot tell them apart; bytes beyond T are ignored.
template <typename T>
std::optional<T> Raw(const AttributeList& attrs, uint16_t type) {
  const Attribute* attr = attrs.Find(type);
  if (attr == nullptr || attr->data.size() < sizeof(T)) return std::nullopt;
  T value{};
  std::memcpy(&value, attr->data.data(), sizeof value);
  return value;
}

// The 64-bit counters are tried first because the 32-bit ones wrap at 4 GiB. If the wide attribute
// is missing or shorter than the struct, the narrow one is used.
std::optional<LinkStats> StatsOf(const AttributeList& attrs) {
  if (auto s64 = Raw<rtnl_link_stats64>(attrs, IFLA_STATS64)) {
    return LinkStats{.rx_bytes = s64->rx_bytes, .tx_bytes = s64->tx_bytes};
  }
  if (auto s32 = Raw<rtnl_link_stats>(attrs, IFLA_STATS)) {
    return LinkStats{.rx_bytes = s32->rx_bytes, .tx_bytes = s32->tx_bytes};
  }
  return std::nullopt;
}

base::Result<Socket> OpenRoute() { return Socket::Open(NETLINK_ROUTE); }

// `shown` only describes the link in error texts. The first RTM_NEWLINK reply is decoded and
// returned, and replies of other types are skipped.
base::Result<Link> GetLink(MessageBuilder request, std::string_view shown) {
  auto sock = OpenRoute();
  if (!sock) return std::unexpected(sock.error());
  auto replies = sock->Request(std::move(request).Finish());
  if (!replies) return std::unexpected(base::Wrap(replies.error(), fmt::format("link {}", shown)));
  for (const Message& reply : *replies) {
    if (reply.type == RTM_NEWLINK) return ParseLink(reply);
  }
  return std::unexpected(base::Error(fmt::format("link {}: no answer from the kernel", shown)));
}

}  // namespace

bool Link::IsPointToPoint() const { return (flags & IFF_POINTOPOINT) != 0; }

base::Result<Link> ParseLink(const Message& message) {
  auto header = FixedHeader<ifinfomsg>(message, "link");
  if (!header) return std::unexpected(header.error());
  auto attrs = message.Attributes(sizeof(ifinfomsg));
  if (!attrs) return std::unexpected(base::Wrap(attrs.error(), "link message"));
  Link link;
  link.index = header->ifi_index;
  link.flags = header->ifi_flags;
  link.type = header->ifi_type;
  // Without a name attribute the link is still returned, with an empty name.
  if (const Attribute* name = attrs->Find(IFLA_IFNAME)) link.name = name->String();
  link.stats = StatsOf(*attrs);
  return link;
}

base::Result<Route> ParseRoute(const Message& message) {
  auto header = FixedHeader<rtmsg>(message, "route");
  if (!header) return std::unexpected(header.error());
  auto attrs = message.Attributes(sizeof(rtmsg));
  if (!attrs) return std::unexpected(base::Wrap(attrs.error(), "route message"));
  Route route;
  route.family = header->rtm_family;
  route.dst_len = header->rtm_dst_len;
  route.flags = header->rtm_flags;
  // The header has only eight bits for the table, so the attribute wins: table 10000 can be read
  // only from RTA_TABLE.
  route.table = Raw<uint32_t>(*attrs, RTA_TABLE).value_or(header->rtm_table);
  // A default route carries no RTA_DST; it shows as an absent dst with dst_len 0.
  if (const Attribute* dst = attrs->Find(RTA_DST)) route.dst = dst->data;
  if (const Attribute* gateway = attrs->Find(RTA_GATEWAY)) route.gateway = gateway->data;
  if (auto oif = Raw<int32_t>(*attrs, RTA_OIF)) route.oif = *oif;
  if (const Attribute* prefsrc = attrs->Find(RTA_PREFSRC)) route.prefsrc = prefsrc->data;
  route.priority = Raw<uint32_t>(*attrs, RTA_PRIORITY).value_or(0);
  return route;
}

base::Result<Address> ParseAddress(const Message& message) {
  auto header = FixedHeader<ifaddrmsg>(message, "address");
  if (!header) return std::unexpected(header.error());
  auto attrs = message.Attributes(sizeof(ifaddrmsg));
  if (!attrs) return std::unexpected(base::Wrap(attrs.error(), "address message"));
  Address address;
  address.index = static_cast<int>(header->ifa_index);
  address.family = header->ifa_family;
  address.prefix_len = header->ifa_prefixlen;
  // The order matters on point-to-point links, where taking IFA_ADDRESS first would return the
  // peer. IPv6 addresses commonly come with IFA_ADDRESS alone. With neither attribute the address
  // bytes stay empty and no error is raised.
  const Attribute* local = attrs->Find(IFA_LOCAL);
  if (local == nullptr) local = attrs->Find(IFA_ADDRESS);
  if (local != nullptr) address.address = local->data;
  return address;
}

base::Result<Link> LinkByIndex(int index) {
  MessageBuilder request(RTM_GETLINK, 0);
  ifinfomsg header{};
  // The index in the fixed header selects the link, so no attribute is needed.
  header.ifi_index = index;
  request.FixedHeader(header);
  return GetLink(std::move(request), fmt::format("of index {}", index));
}

base::Result<Link> LinkByName(std::string_view name) {
  if (name.empty()) return std::unexpected(base::Error("link \"\": empty link name"));
  MessageBuilder request(RTM_GETLINK, 0);
  // The index stays 0, which leaves the name attribute to select the link.
  request.FixedHeader(ifinfomsg{});
  request.PutString(IFLA_IFNAME, name);
  return GetLink(std::move(request), fmt::format("\"{}\"", name));
}

base::Result<std::vector<Route>> ListRoutes(uint8_t family, uint32_t table) {
  auto sock = OpenRoute();
  if (!sock) return std::unexpected(sock.error());
  MessageBuilder request(RTM_GETROUTE, 0);
  rtmsg header{};
  // This must be a concrete family such as AF_INET, because the loop below compares it with the
  // family each route reports.
  header.rtm_family = family;
  request.FixedHeader(header);
  auto replies = sock->Dump(std::move(request).Finish());
  if (!replies) return std::unexpected(base::Wrap(replies.error(), "route dump"));
  std::vector<Route> routes;
  for (const Message& reply : *replies) {
    if (reply.type != RTM_NEWROUTE) continue;
    auto route = ParseRoute(reply);
    if (!route) return std::unexpected(route.error());
    // The request names no table, so routes of other tables are dropped here. The test uses the
    // decoded table, which also works for numbers above 255.
    if (route->family != family || route->table != table) continue;
    if (route->flags & RTM_F_CLONED) continue;
    routes.push_back(std::move(*route));
  }
  return routes;
}

base::Result<std::vector<Address>> ListAddresses(int index) {
  auto sock = OpenRoute();
  if (!sock) return std::unexpected(sock.error());
  MessageBuilder request(RTM_GETADDR, 0);
  // A zeroed header asks for the addresses of every family and link; the choice by index happens
  // after decoding.
  request.FixedHeader(ifaddrmsg{});
  auto replies = sock->Dump(std::move(request).Finish());
  if (!replies) return std::unexpected(base::Wrap(replies.error(), "address dump"));
  std::vector<Address> addresses;
  for (const Message& reply : *replies) {
    if (reply.type != RTM_NEWADDR) continue;
    auto address = ParseAddress(reply);
    if (!address) return std::unexpected(address.error());
    if (address->index == index) addresses.push_back(std::move(*address));
  }
  return addresses;
}

}  // namespace zerla::netlink
