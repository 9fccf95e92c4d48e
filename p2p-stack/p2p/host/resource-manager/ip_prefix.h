#pragma once

// IP addresses and prefixes as the connection limiter and the allowlist compare them. An
// IPv4-mapped IPv6 address stays IPv6 (Unmap() turns it into IPv4 where a caller wants the two
// forms to be one). Immutable values.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace p2p::resource_manager {

class IPAddr {
 public:
  // 4 bytes give IPv4, 16 bytes IPv6; any other length none.
  [[nodiscard]] static std::optional<IPAddr> FromBytes(std::span<const uint8_t> bytes);
  // Dotted IPv4 or textual IPv6.
  [[nodiscard]] static std::optional<IPAddr> Parse(std::string_view text);

  [[nodiscard]] bool Is4() const { return len_ == 4; }
  [[nodiscard]] bool Is6() const { return len_ == 16; }
  [[nodiscard]] bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped one; any other address unchanged.
  [[nodiscard]] IPAddr Unmap() const;
  [[nodiscard]] int BitLen() const { return len_ * 8; }
  [[nodiscard]] std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  // "192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7".
  [[nodiscard]] std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

class IPPrefix {
 public:
  // `addr` with every bit past `bits` cleared; none for a length beyond the address or below 0.
  [[nodiscard]] static std::optional<IPPrefix> Make(const IPAddr& addr, int bits);
  // "192.0.2.0/24", "2001:db8::/32"; the host bits are cleared.
  [[nodiscard]] static base::Result<IPPrefix> ParseCIDR(std::string_view text);

  [[nodiscard]] const IPAddr& Addr() const { return addr_; }
  [[nodiscard]] int Bits() const { return bits_; }
  // Only an address of the same family can be inside.
  [[nodiscard]] bool Contains(const IPAddr& ip) const;
  // An IPv4-mapped prefix of at least 96 bits as the IPv4 prefix it covers; else unchanged.
  [[nodiscard]] IPPrefix Unmap() const;
  // "2001:db8:0:100::/56".
  [[nodiscard]] std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace p2p::resource_manager
