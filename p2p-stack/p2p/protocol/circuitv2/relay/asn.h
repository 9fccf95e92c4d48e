#pragma once

// Which autonomous system announces an IPv6 address, so that the relay can cap reservations per
// network operator as well as per address.
// This build ships no AS data (none can be had offline), so DefaultASNLookup knows no system:
// every IPv6 address is unknown and the per-system cap does not bite until a table is given.
// Threading: lookups are read-only and safe from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/result.h"

namespace p2p::relay {

using IPv6Bytes = std::array<uint8_t, 16>;

class ASNLookup {
 public:
  virtual ~ASNLookup() = default;
  // The number of the system that announces `ip`, 0 when unknown.
  [[nodiscard]] virtual uint32_t ASNForIPv6(const IPv6Bytes& ip) const = 0;
};

// One announced prefix: the first `Bits` bits of `Prefix` (the rest are ignored).
struct ASNPrefix {
  IPv6Bytes Prefix{};
  int Bits = 0;
  uint32_t ASN = 0;
};

// The system of the longest prefix that holds the address.
class ASNTable final : public ASNLookup {
 public:
  // Fails for a length outside 0..128 and for one prefix given twice.
  [[nodiscard]] static base::Result<std::shared_ptr<ASNTable>> New(
      const std::vector<ASNPrefix>& prefixes);

  [[nodiscard]] uint32_t ASNForIPv6(const IPv6Bytes& ip) const override;

 private:
  struct Level {
    int bits;
    // Masked prefix to system.
    std::map<IPv6Bytes, uint32_t> prefixes;
  };
  // Longest prefix length first.
  std::vector<Level> levels_;
};

// The table shipped with this build: empty.
[[nodiscard]] std::shared_ptr<const ASNLookup> DefaultASNLookup();

}  // namespace p2p::relay
