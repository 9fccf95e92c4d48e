#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/netlink/rtnetlink.h"
#include "base/result.h"

namespace zerla::netlink {

// Routing-netlink changes of links, addresses and routes. Like the queries, each call opens its
// own socket in the network namespace of the calling thread (thread-safe) and blocks for one
// acknowledged kernel round trip; a refusal comes back as the kernel's errno (EEXIST for an
// address or route that is already there, ESRCH or EADDRNOTAVAIL for one that is not).

[[nodiscard]] base::Result<void> SetLinkUp(int index);
[[nodiscard]] base::Result<void> SetLinkDown(int index);
[[nodiscard]] base::Result<void> SetLinkMTU(int index, uint32_t mtu);
[[nodiscard]] base::Result<void> DeleteLink(int index);

// `address` on the link of its index, with its prefix length; nothing else (no broadcast, no
// label) is set.
[[nodiscard]] base::Result<void> AddAddress(const Address& address);
[[nodiscard]] base::Result<void> DeleteAddress(const Address& address);

// Adds `route` as given; fails when the kernel already holds the same one. A route listed by
// ListRoutes can be added again elsewhere (another table) with its other attributes kept.
[[nodiscard]] base::Result<void> AddRoute(const Route& route);
// Deletes the route that matches `route`'s destination, table, type, scope and protocol, and its
// gateway, link and metric where given.
[[nodiscard]] base::Result<void> DeleteRoute(const Route& route);

// The request messages (RTM_NEWROUTE / RTM_DELROUTE, RTM_NEWADDR / RTM_DELADDR) that the calls
// above send, before the socket fills in the sequence number.
[[nodiscard]] base::Bytes RouteMessage(uint16_t type, uint16_t flags, const Route& route);
[[nodiscard]] base::Bytes AddressMessage(uint16_t type, uint16_t flags, const Address& address);

}  // namespace zerla::netlink
