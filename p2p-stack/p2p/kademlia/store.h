#pragma once

// What server mode keeps for other peers: values put under a key, and the peers that said they
// provide a key, in an SQLite file so that they outlive a restart. Both are bounded per key, per
// writing peer and in total, because every entry is chosen by a remote peer; a write past a
// bound is refused and counted, never an abort.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/peer/peer_id.h"

struct sqlite3;

namespace p2p::kademlia {

// Records and provider announcements expire this long after they are written.
inline constexpr base::Duration kRecordTTL = std::chrono::hours(6);
// How often expired entries are dropped; until then they are kept but never served.
inline constexpr base::Duration kGCInterval = std::chrono::minutes(3);
// After a collection, free pages are handed back to the file system in rounds this far apart
// while at least kReclaimFreeRatio of the file is free, so one collection never holds the
// store for long.
inline constexpr base::Duration kReclaimRoundGap = std::chrono::milliseconds(500);
inline constexpr double kReclaimFreeRatio = 0.3;
inline constexpr int kReclaimPagesPerRound = 256;
// The file in the store's directory.
inline constexpr const char* kStoreFile = "records.sqlite";

struct StoreLimits {
  size_t max_records = 4096;
  size_t max_records_per_peer = 64;
  size_t max_provider_keys = 4096;
  size_t max_providers_per_key = 20;
  size_t max_provider_entries_per_peer = 64;
};

// Thread-safe. `clock` outlives the store. Entries carry the wall time of their writing, so that
// their age survives a restart.
class Store {
 public:
  // Opens kStoreFile in `dir`, making `dir` (mode 0755) and the file when missing. An empty
  // `dir` keeps the store in memory, for a DHT that needs no persistence.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(base::Clock& clock,
                                                                 const std::string& dir,
                                                                 StoreLimits limits = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores or replaces the value under `key`. Fails with "record store full" (counted) when a
  // bound is reached; a peer overwriting its own record needs no new room.
  [[nodiscard]] base::Result<void> PutValue(const std::string& key, const std::string& value,
                                            const peer::ID& from);
  // The value under `key` unless it has expired.
  [[nodiscard]] std::optional<std::string> GetValue(const std::string& key) const;

  // Records that `provider` provides `key`, refreshing an earlier announcement. Fails with
  // "provider store full" (counted) when a bound is reached.
  [[nodiscard]] base::Result<void> AddProvider(const std::string& key, const peer::ID& provider);
  // The providers of `key` whose announcement has not expired.
  [[nodiscard]] std::vector<peer::ID> GetProviders(const std::string& key) const;

  // Drops every expired entry; returns how many went.
  [[nodiscard]] base::Result<size_t> CollectExpired();
  // One collection: CollectExpired, then reclaim rounds kReclaimRoundGap apart on the clock
  // while the free share of pages is at least kReclaimFreeRatio. Returns the rounds run, or
  // ctx's cause when it ends between rounds.
  [[nodiscard]] base::Result<int> CollectGarbage(const base::Context& ctx);
  // Free pages over all pages of the file.
  [[nodiscard]] double FreeRatio() const;

  [[nodiscard]] uint64_t Refusals() const;
  // Records and provider entries held, expired or not.
  [[nodiscard]] size_t Size() const;

 private:
  Store(base::Clock& clock, StoreLimits limits, sqlite3* db);
  [[nodiscard]] int64_t NowMs() const;
  // Entries written at or before this are expired.
  [[nodiscard]] int64_t CutoffMs() const;
  // The number a counting query (or a pragma) gives.
  [[nodiscard]] int64_t Count(const char* sql) const;
  [[nodiscard]] int64_t Count(const char* sql, const std::string& arg) const;
  [[nodiscard]] base::Result<void> Exec(const char* sql) const;

  base::Clock& clock_;
  const StoreLimits limits_;
  mutable std::mutex mu_;
  sqlite3* db_;
  uint64_t refusals_ = 0;
};

}  // namespace p2p::kademlia
