#pragma once

// What server mode keeps for other peers: values put under a key, and the peers that said they
// provide a key. Both are bounded per key, per writing peer and in total, because every entry
// is chosen by a remote peer; a write past a bound is refused and counted, never an abort.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::kademlia {

// Records and provider announcements expire this long after they are written.
inline constexpr base::Duration kRecordTTL = std::chrono::hours(6);
// How often expired entries are dropped; until then they are kept but never served.
inline constexpr base::Duration kGCInterval = std::chrono::minutes(3);

struct StoreLimits {
  size_t max_records = 4096;
  size_t max_records_per_peer = 64;
  size_t max_provider_keys = 4096;
  size_t max_providers_per_key = 20;
  size_t max_provider_entries_per_peer = 64;
};

// Thread-safe. `clock` outlives the store.
class Store {
 public:
  Store(base::Clock& clock, StoreLimits limits = {});

  // Stores or replaces the value under `key`. False (counted) when a bound is reached; a peer
  // overwriting its own record needs no new room.
  bool PutValue(const std::string& key, std::string value, const peer::ID& from);
  // The value under `key` unless it has expired.
  [[nodiscard]] std::optional<std::string> GetValue(const std::string& key) const;

  // Records that `provider` provides `key`, refreshing an earlier announcement. False (counted)
  // when a bound is reached.
  bool AddProvider(const std::string& key, const peer::ID& provider);
  // The providers of `key` whose announcement has not expired.
  [[nodiscard]] std::vector<peer::ID> GetProviders(const std::string& key) const;

  // Drops every expired entry; returns how many went.
  size_t CollectExpired();
  [[nodiscard]] uint64_t Refusals() const;
  // Records and provider entries held, expired or not.
  [[nodiscard]] size_t Size() const;

 private:
  struct Record {
    std::string value;
    peer::ID writer;
    base::Time written;
  };
  [[nodiscard]] bool Live(base::Time written) const;

  base::Clock& clock_;
  const StoreLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Record> records_;
  std::map<peer::ID, size_t> records_by_peer_;
  std::map<std::string, std::map<peer::ID, base::Time>> providers_;
  std::map<peer::ID, size_t> provider_entries_by_peer_;
  uint64_t refusals_ = 0;
};

}  // namespace p2p::kademlia
