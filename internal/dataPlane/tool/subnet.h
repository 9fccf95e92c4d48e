#pragma once

// Subnet tests and the host's subnets. Thread-safe; the link and address reads block for their
// netlink round trips.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zerla::tool {

// An IPv4 or IPv6 network in CIDR form, host bits cleared.
struct IPNet {
  base::Bytes ip;  // 4 or 16 bytes
  int prefix_len = 0;
  // "192.168.1.0/24"
  [[nodiscard]] std::string String() const;
};
// Fails with "invalid CIDR address: %s".
[[nodiscard]] base::Result<IPNet> ParseCIDR(std::string_view text);

// Whether the network `cidr` holds `ip`: the CIDR parser's error when `cidr` is not one,
// "invalid ip address" when `ip` is not one. An IPv4 address and its IPv4-mapped IPv6 form
// are the same address.
[[nodiscard]] base::Result<bool> InSubnet(std::string_view ip, std::string_view cidr);

// The network of the first IPv4 address of the link, as CIDR text ("192.168.1.0/24"). Fails
// with "failed to get link by name: %v", "failed to get addresses for interface %s: %v" or "no
// subnet found for interface %s".
[[nodiscard]] base::Result<std::string> GetSubnetForInterface(std::string_view name);

// The IPv4 networks of the host's bridges, in the order the links and their addresses are
// listed, each once. Whatever cannot be read is left out: it never fails.
[[nodiscard]] std::vector<std::string> GetSubnetList();

}  // namespace zerla::tool
