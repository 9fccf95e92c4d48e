#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zerla::network {

// The dotted text of the first IPv4 address of the interface, in the kernel's order; fails with
// the lookup's own error, or "interface %s don't have an ipv4 address". Thread-safe.
[[nodiscard]] base::Result<std::string> GetInterfaceIpv4Addr(std::string_view name);

// The first IPv4 address the system resolver gives for `host`, as dotted text; fails with the
// resolver's error, "no IP addresses found for domain" or "no valid IPv4 address found for
// domain". Blocks for the resolver; thread-safe.
[[nodiscard]] base::Result<std::string> ResolveDomainToIPv4(const std::string& host);

// The low 32 bits of `n` as dotted text, most significant byte first: 3232235777 -> 192.168.1.1.
[[nodiscard]] std::string InttoIP4(uint64_t n);

}  // namespace zerla::network
