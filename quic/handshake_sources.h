#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/endpoint.h"
#include "base/sync.h"

namespace quic {

// The server's handshakes in flight per source: an IPv4 address, or an IPv6 /64 (what one host
// is commonly given). One host that proves its address for every Initial could otherwise hold
// every handshake slot, and nobody else would get in.
// Threading: every member is thread-safe.
class handshakeSources {
 public:
  using Key = std::array<uint8_t, 16>;
  [[nodiscard]] static Key keyOf(const base::Endpoint& addr);

  [[nodiscard]] int64_t count(const Key& key) const;
  void add(const Key& key);
  // Once for every add.
  void remove(const Key& key);

 private:
  mutable base::Mutex mu_;
  std::map<Key, int64_t> counts_;
};

}  // namespace quic
