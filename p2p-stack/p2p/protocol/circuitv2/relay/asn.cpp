/*
 * Builds a table from IPv6 prefixes to system numbers and answers lookups by longest match. `New`
 * groups the prefixes by length into levels, each a map keyed by the masked address, and sorts the
 * levels once all are in. A lookup masks the address anew for each level and stops at the first
 * hit.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/asn.h"

#include <algorithm>

#include <fmt/format.h>

namespace p2p::relay {
namespace {

IPv6Bytes Masked(const IPv6Bytes& ip, int bits) {
  IPv6Bytes out{};
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 47 bits, byte 5 is reached with 7 left, so the mask's low byte is 0xfe and 0x13 becomes
    // 0x12.
    out[i] = bits >= 8 ? ip[i] : static_cast<uint8_t>(ip[i] & (0xff << (8 - bits)));
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<ASNTable>> ASNTable::New(const std::vector<ASNPrefix>& prefixes) {
  auto table = std::shared_ptr<ASNTable>(new ASNTable());
  for (const ASNPrefix& p : prefixes) {
    if (p.Bits < 0 || p.Bits > 128) {
      return std::unexpected(base::Error(fmt::format("prefix length {} outside 0..128", p.Bits)));
    }
    auto level = std::find_if(table->levels_.begin(), table->levels_.end(),
                              [&](const Level& l) { return l.bits == p.Bits; });
    if (level == table->levels_.end()) {
      level = table->levels_.insert(table->levels_.end(), Level{.bits = p.Bits, .prefixes = {}});
    }
    if (!level->prefixes.emplace(Masked(p.Prefix, p.Bits), p.ASN).second) {
      return std::unexpected(base::Error(fmt::format("prefix of length {} given twice", p.Bits)));
    }
  }
  // `ASNForIPv6` returns its first match, which is the longest only in this order.
  std::sort(table->levels_.begin(), table->levels_.end(),
            [](const Level& a, const Level& b) { return a.bits > b.bits; });
  return table;
}

uint32_t ASNTable::ASNForIPv6(const IPv6Bytes& ip) const {
  for (const Level& level : levels_) {
    auto it = level.prefixes.find(Masked(ip, level.bits));
    if (it != level.prefixes.end()) return it->second;
  }
  return 0;
}

std::shared_ptr<const ASNLookup> DefaultASNLookup() {
  static const auto& empty = *new std::shared_ptr<const ASNLookup>(*ASNTable::New({}));
  return empty;
}

}  // namespace p2p::relay
