/*
 * Checks the daily counters against a real temporary database: which rows count as today's, what a
 * second save changes, and how a reset moves the rows or leaves both tables as they were. Most
 * steps go through the public functions; the fixture writes rows directly where a chosen creation
 * time is needed.
 */
#include "internal/dataPlane/cfg/traffic.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"

namespace zerla::cfg {
namespace {

using namespace std::chrono_literals;

class TrafficTest : public testing::TempStoreTest {
 protected:
  // A row of today's table as a save on `created` would have left it.
  void StoreRow(const std::string& peer, uint64_t tx, uint64_t rx, base::WallTime created) {
    // The table has to exist already, because Create is called here without the migration that
    // SaveDailyTraffic performs.
    ASSERT_TRUE(Db()->AutoMigrate<DailyTrafficDB>().has_value());
    DailyTrafficDB row{.PeerId = peer, .Tx = tx, .Rx = rx};
    // Set before Create so that the row can be dated to another day.
    row.model.CreatedAt = created;
    ASSERT_TRUE(Db()->Create(row).has_value());
  }
  // Taken once per test, so the stored times and the times asked about derive from the same
  // instant.
  const base::WallTime now_ = base::RealClock().WallNow();
};

TEST_F(TrafficTest, TodaysCountersComeOnlyFromARowOfToday) {
  EXPECT_EQ(GetDailyTraffic("peer-a", now_), Traffic{});
  StoreRow("peer-a", 10, 20, now_);
  // The row is in the table but dated a day back, so the read below must give zero instead of
  // 30/40.
  StoreRow("peer-old", 30, 40, now_ - 24h);
  EXPECT_EQ(GetDailyTraffic("peer-a", now_), (Traffic{10, 20}));
  EXPECT_EQ(GetDailyTraffic("peer-old", now_), Traffic{});
  // The same row that gave 10/20 above no longer counts when the question is asked a day later.
  EXPECT_EQ(GetDailyTraffic("peer-a", now_ + 24h), Traffic{});
}

TEST_F(TrafficTest, ASecondSaveUpdatesTheDaysRow) {
  ASSERT_TRUE(SaveDailyTraffic("peer-a", 1, 2).has_value());
  auto first = Db()->First<DailyTrafficDB>();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(SaveDailyTraffic("peer-a", 5, 7).has_value());
  auto rows = Db()->Find<DailyTrafficDB>();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Tx, 5u);
  EXPECT_EQ(rows->front().Rx, 7u);
  // An update that renewed the creation time would make an old row look like today's.
  EXPECT_EQ(rows->front().model.CreatedAt, first->model.CreatedAt);
  EXPECT_EQ(GetDailyTraffic("peer-a", base::RealClock().WallNow()), (Traffic{5, 7}));
}

TEST_F(TrafficTest, ResetMovesTodayIntoTheHistory) {
  ASSERT_TRUE(SaveDailyTraffic("peer-a", 1, 2).has_value());
  ASSERT_TRUE(SaveDailyTraffic("peer-b", 3, 4).has_value());
  // Nothing has been moved to the history yet, and that is reported as an error, not as zero
  // counters.
  EXPECT_FALSE(GetYesterdayTraffic("peer-a").has_value());

  ASSERT_TRUE(ResetDailyTraffic().has_value());
  EXPECT_EQ(GetYesterdayTraffic("peer-a").value(), (Traffic{1, 2}));
  EXPECT_EQ(GetYesterdayTraffic("peer-b").value(), (Traffic{3, 4}));
  EXPECT_EQ(GetDailyTraffic("peer-a", base::RealClock().WallNow()), Traffic{});
  EXPECT_EQ(Db()->Count<DailyTrafficDB>().value(), 0);

  // The history holds the previous day alone.
  ASSERT_TRUE(SaveDailyTraffic("peer-a", 9, 9).has_value());
  // peer-b saved nothing since the first reset, so this one leaves it without a history row.
  ASSERT_TRUE(ResetDailyTraffic().has_value());
  EXPECT_EQ(GetYesterdayTraffic("peer-a").value(), (Traffic{9, 9}));
  EXPECT_FALSE(GetYesterdayTraffic("peer-b").has_value());
}

TEST_F(TrafficTest, AFailedResetLosesNeitherDay) {
  ASSERT_TRUE(SaveDailyTraffic("peer-a", 1, 2).has_value());
  ASSERT_TRUE(ResetDailyTraffic().has_value());
  ASSERT_TRUE(SaveDailyTraffic("peer-a", 5, 6).has_value());
  // With query_only on, SQLite refuses writes on this connection, which makes the reset fail. It
  // is switched off again before the counters are read back.
  ASSERT_TRUE(Db()->Exec("PRAGMA query_only = ON").has_value());
  EXPECT_FALSE(ResetDailyTraffic().has_value());
  ASSERT_TRUE(Db()->Exec("PRAGMA query_only = OFF").has_value());
  EXPECT_EQ(GetYesterdayTraffic("peer-a").value(), (Traffic{1, 2}));
  EXPECT_EQ(GetDailyTraffic("peer-a", base::RealClock().WallNow()), (Traffic{5, 6}));
}

}  // namespace
}  // namespace zerla::cfg
