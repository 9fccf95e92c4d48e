#pragma once

// What gateway discovery asks of this machine's network: its interface addresses, the default
// route's gateway, and whether a LAN device may make us fetch a URL.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/endpoint.h"
#include "base/result.h"
#include "p2p-stack/p2p/net/nat/internal/nat/http_client.h"

namespace p2p::internal::nat {

struct InterfaceAddr {
  base::Endpoint ip;  // port 0
  uint8_t prefix_len = 0;
};

// Every address of every interface that is up, interfaces in the system's order.
[[nodiscard]] base::Result<std::vector<InterfaceAddr>> InterfaceAddrs();

// True when `ip` lies in the network of `net`.
[[nodiscard]] bool Contains(const InterfaceAddr& net, const base::Endpoint& ip);

// The first interface address whose network holds `device`; "no internal address" when none.
[[nodiscard]] base::Result<base::Endpoint> InternalAddressFor(const base::Endpoint& device);

// The IPv4 gateway of the main table's route towards 0.0.0.0 with the lowest metric.
[[nodiscard]] base::Result<base::Endpoint> DefaultGateway();

// The URL an SSDP answer names as its LOCATION, when we may fetch it: http:// with an IP-literal
// host on a directly connected network of one of `addrs`, and not loopback, unspecified,
// multicast or one of this machine's own addresses. Whoever answers SSDP picks this URL, and
// the management API trusts loopback without a token.
[[nodiscard]] base::Result<HTTPURL> CheckLocation(std::string_view location,
                                                  const std::vector<InterfaceAddr>& addrs);

}  // namespace p2p::internal::nat
