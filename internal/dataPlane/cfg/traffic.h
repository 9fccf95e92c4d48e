#pragma once

// Per-neighbour traffic of the current day and of the day before. Nothing here logs.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/time.h"

namespace zerla::cfg {

struct Traffic {
  uint64_t tx = 0;  // bytes
  uint64_t rx = 0;
  bool operator==(const Traffic&) const = default;
};

// Stores today's counters of the neighbour; its row keeps the time of the day's first save.
[[nodiscard]] base::Result<void> SaveDailyTraffic(const std::string& peer_id, uint64_t tx,
                                                  uint64_t rx);
// Today's stored counters; zero without a row, or for a row first saved on another local
// calendar day than `now` (left behind while the daemon was down at midnight).
[[nodiscard]] Traffic GetDailyTraffic(const std::string& peer_id, base::WallTime now);
// Moves today's rows into the history table, which then holds the previous day alone, and
// empties today's table; all in one transaction, so a failure loses neither day.
[[nodiscard]] base::Result<void> ResetDailyTraffic();
// The previous day's counters; the read's failure when the neighbour has none.
[[nodiscard]] base::Result<Traffic> GetYesterdayTraffic(const std::string& peer_id);

}  // namespace zerla::cfg
