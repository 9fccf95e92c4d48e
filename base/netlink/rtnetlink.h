#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/netlink/message.h"
#include "base/result.h"

namespace zerla::netlink {

// Routing-netlink queries of links, routes and addresses. Each call opens its own socket in the
// network namespace of the calling thread, so they are thread-safe; each blocks for one kernel
// round trip.

// The byte counters of a link, from its 64-bit statistics when the kernel gives them.
struct LinkStats {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

struct Link {
  int index = 0;
  std::string name;
  uint32_t flags = 0;  // IFF_*
  uint16_t type = 0;   // ARPHRD_*
  // Absent when the kernel sent no statistics for the link.
  std::optional<LinkStats> stats;

  [[nodiscard]] bool IsPointToPoint() const;
};

struct Route {
  uint8_t family = 0;
  uint32_t table = 0;  // RTA_TABLE when present, else the header's table
  uint8_t dst_len = 0;
  uint32_t flags = 0;  // RTM_F_*
  std::optional<base::Bytes> dst;
  std::optional<base::Bytes> gateway;
  std::optional<int> oif;  // absent for multipath and unreachable routes
  // The source address the kernel picks for packets on this route (RTA_PREFSRC), when set.
  std::optional<base::Bytes> prefsrc;
  uint32_t priority = 0;  // the metric
};

struct Address {
  int index = 0;
  uint8_t family = 0;
  uint8_t prefix_len = 0;
  // The local address: IFA_LOCAL when present (on point-to-point links IFA_ADDRESS is the peer),
  // else IFA_ADDRESS.
  base::Bytes address;
};

[[nodiscard]] base::Result<Link> LinkByIndex(int index);
// An empty name is refused without asking the kernel.
[[nodiscard]] base::Result<Link> LinkByName(std::string_view name);

// The routes of `family` in routing table `table`, routes cached by the kernel left out, in the
// kernel's order.
[[nodiscard]] base::Result<std::vector<Route>> ListRoutes(uint8_t family, uint32_t table);

// The addresses of every family on the link with `index`, in the kernel's order.
[[nodiscard]] base::Result<std::vector<Address>> ListAddresses(int index);

// Decoders of single kernel messages (RTM_NEWLINK, RTM_NEWROUTE, RTM_NEWADDR); a short header or
// a malformed attribute is an error.
[[nodiscard]] base::Result<Link> ParseLink(const Message& message);
[[nodiscard]] base::Result<Route> ParseRoute(const Message& message);
[[nodiscard]] base::Result<Address> ParseAddress(const Message& message);

}  // namespace zerla::netlink
