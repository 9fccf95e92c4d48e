/*
 * Keeps two tables of per-peer byte counters, one for the running day and one for the day before.
 * Saves overwrite the peer's row in today's table, reads accept that row only if it was created on
 * the current local day, and the reset copies today's rows into a rebuilt history table before
 * emptying today's. The functions migrate the tables they use first, so they also work on a new
 * database.
 */
#include "internal/dataPlane/cfg/traffic.h"

#include <ctime>

#include "internal/dataPlane/cfg/store_ops.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/database/handle.h"

namespace zerla::cfg {
namespace {

constexpr std::string_view kByPeer = "peer_id = ?";

// The local calendar day of `t`, comparable with ==.
std::tuple<int, int, int> LocalDate(base::WallTime t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // These are raw tm fields, good for comparison only: 5 March 2024 gives {124, 2, 5}.
  return {local.tm_year, local.tm_mon, local.tm_mday};
}

}  // namespace

base::Result<void> SaveDailyTraffic(const std::string& peer_id, uint64_t tx, uint64_t rx) {
  auto db = database::Database();
  Migrate<DailyTrafficDB>(*db);
  // The counters replace the stored ones and are not added to them: saving 1/2 and then 5/7 leaves
  // 5/7. Only tx and rx are listed for the update, which leaves the creation time that
  // GetDailyTraffic relies on.
  return InsertOrUpdate<DailyTrafficDB>(*db, {.PeerId = peer_id, .Tx = tx, .Rx = rx}, kByPeer,
                                        {peer_id}, {{"tx", tx}, {"rx", rx}});
}

Traffic GetDailyTraffic(const std::string& peer_id, base::WallTime now) {
  auto db = database::Database();
  Migrate<DailyTrafficDB>(*db);
  auto row = db->First<DailyTrafficDB>(kByPeer, {peer_id});
  // Rows are stored in UTC: both instants are compared as days of the local calendar, the one
  // whose midnight resets the counters.
  if (!row || LocalDate(row->model.CreatedAt) != LocalDate(now)) return {};
  return Traffic{.tx = row->Tx, .rx = row->Rx};
}

base::Result<void> ResetDailyTraffic() {
  return database::Database()->Transaction([](database::Tx& tx) -> base::Result<void> {
    Migrate<DailyTrafficDB>(tx);
    Migrate<DailyTrafficHistoryDB>(tx);
    // Today's rows must be in memory before either table is dropped.
    auto today = tx.Find<DailyTrafficDB>();
    if (!today) return std::unexpected(today.error());
    if (auto dropped = tx.DropTable<DailyTrafficHistoryDB>(); !dropped) return dropped;
    if (auto created = tx.AutoMigrate<DailyTrafficHistoryDB>(); !created) return created;
    for (const DailyTrafficDB& row : *today) {
      // Only the peer and its counters are carried over; the ID and timestamps are the history
      // row's own.
      DailyTrafficHistoryDB history{.PeerId = row.PeerId, .Tx = row.Tx, .Rx = row.Rx};
      if (auto stored = tx.Create(history); !stored) return stored;
    }
    if (auto dropped = tx.DropTable<DailyTrafficDB>(); !dropped) return dropped;
    return tx.AutoMigrate<DailyTrafficDB>();
  });
}

base::Result<Traffic> GetYesterdayTraffic(const std::string& peer_id) {
  auto db = database::Database();
  Migrate<DailyTrafficHistoryDB>(*db);
  auto row = db->First<DailyTrafficHistoryDB>(kByPeer, {peer_id});
  if (!row) return std::unexpected(row.error());
  return Traffic{.tx = row->Tx, .rx = row->Rx};
}

}  // namespace zerla::cfg
