#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zerla::network {

// An address with its prefix length, as "10.1.0.5/16" or "2001:db8::1/64" writes it.
struct Cidr {
  int family = 0;       // AF_INET or AF_INET6
  base::Bytes ip;       // the address as written: 4 or 16 bytes
  base::Bytes network;  // the address with the host bits cleared
  uint8_t prefix_len = 0;

  // The network in CIDR text: "10.1.0.0/16".
  [[nodiscard]] std::string NetworkString() const;
};

// Parses an IPv4 or IPv6 address, "/" and a decimal prefix length no longer than the address.
// Anything else (no prefix, a sign, blanks, a zone) fails with "invalid CIDR address: %s".
[[nodiscard]] base::Result<Cidr> ParseCIDR(std::string_view text);

}  // namespace zerla::network
