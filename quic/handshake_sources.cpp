/*
 * Counts handshakes in flight per source. keyOf reduces an address to a key without its port; add
 * and remove are then paired on that key, and an entry that reaches zero is erased.
 */
#include "quic/handshake_sources.h"

#include <algorithm>

namespace quic {

handshakeSources::Key handshakeSources::keyOf(const base::Endpoint& addr) {
  Key key{};
  const std::span<const uint8_t> ip = addr.IPBytes();
  if (ip.size() == 4) {
    // As an IPv4-mapped address: the same host on a dual-stack socket counts once.
    key[10] = key[11] = 0xff;
    std::copy(ip.begin(), ip.end(), key.begin() + 12);
  } else if (addr.IsV4Mapped()) {
    std::copy(ip.begin(), ip.end(), key.begin());
  } else if (ip.size() == 16) {
    // The last 8 bytes stay zero, so all addresses of a /64 share one key.
    std::copy_n(ip.begin(), 8, key.begin());
  }
  return key;
}

int64_t handshakeSources::count(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void handshakeSources::add(const Key& key) {
  std::lock_guard lock(mu_);
  ++counts_[key];
}

void handshakeSources::remove(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
}

}  // namespace quic
