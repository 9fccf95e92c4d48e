/*
 * Checks the one-row settings through their public functions, and through Db() for what those
 * hide: row count, row ID, column names and joined text. The first tests cover defaults, round
 * trips and refused values. The last two cover the promise that a rewrite is atomic, once with an
 * insert made to fail after the drop and once with a reader running during the writes.
 */
#include "internal/dataPlane/cfg/single_values.h"

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"

namespace zerla::cfg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SingleValueTest : public testing::TempStoreTest {};

TEST_F(SingleValueTest, FreshDatabaseAnswersTheDefaults) {
  EXPECT_EQ(GetMTU(), 1280);
  EXPECT_EQ(GetTunnelMode(), "high_throughput");
  EXPECT_FALSE(GetSNAT());
  EXPECT_EQ(GetSecureOptionCfg(), SecureOption{.DisableDHT = true});
  // The rate is 1024 even with no relays, since the default comes from RelayAddrs itself.
  EXPECT_EQ(GetRelayAddrs(), (RelayAddrs{.multi_addrs = {}, .rate_limit_mbps = 1024}));
  EXPECT_THAT(GetRouteSubnetToExit(), IsEmpty());
  EXPECT_THAT(GetEnvRules(), IsEmpty());
  // Reads create their tables, except the subnets routed to the exit node.
  EXPECT_TRUE(Db()->HasTable<MTUDB>().value());
  EXPECT_FALSE(Db()->HasTable<RouteSubnetToExitDB>().value());
}

TEST_F(SingleValueTest, RewritesLeaveOneRowWithIdOne) {
  // Repeating the write would expose rows that pile up or an ID that moves on; the fallback update
  // depends on the row having ID 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(UpdateMTU(1400).has_value());
  EXPECT_EQ(GetMTU(), 1400);
  auto rows = Db()->Find<MTUDB>();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().model.ID, 1);

  ASSERT_TRUE(UpdateSNAT(true).has_value());
  EXPECT_TRUE(GetSNAT());
  ASSERT_TRUE(UpdateTunnelMode("low_latency").has_value());
  EXPECT_EQ(GetTunnelMode(), "low_latency");

  // All five are true, so four of them differ from the default and cannot pass by being left
  // unstored.
  const SecureOption all{true, true, true, true, true};
  ASSERT_TRUE(UpdateSecureOptionCfg(all).has_value());
  EXPECT_EQ(GetSecureOptionCfg(), all);
  // The boot switch lives in its snake-case column, not under its JSON key.
  auto boot = Db()->Query("SELECT disable_data_plane_on_boot FROM dataplane_secure_option_table");
  ASSERT_TRUE(boot.has_value());
  // The flag is held as the integer 1 in the only column of the only row.
  EXPECT_EQ(std::get<int64_t>(boot->at(0).at(0).Data()), 1);
}

TEST_F(SingleValueTest, ListsRoundTripThroughTheirJoinedText) {
  // An empty list is stored as "" and must come back as no entries, not as one empty entry. The
  // rate 20 is kept all the same.
  ASSERT_TRUE(UpdateRelayAddrs({}, 20).has_value());
  EXPECT_EQ(GetRelayAddrs(), (RelayAddrs{.multi_addrs = {}, .rate_limit_mbps = 20}));
  EXPECT_EQ(Db()->First<RelayAddrsDB>()->MultiAddrs, "");

  const std::vector<std::string> relays = {"/ip4/192.0.2.1/udp/4001/quic-v1",
                                           "/ip4/192.0.2.2/tcp/4001"};
  ASSERT_TRUE(UpdateRelayAddrs(relays, 100).has_value());
  EXPECT_EQ(GetRelayAddrs(), (RelayAddrs{.multi_addrs = relays, .rate_limit_mbps = 100}));

  ASSERT_TRUE(UpdateRouteSubnetToExit({"10.1.0.0/16", "10.2.0.0/16"}).has_value());
  EXPECT_EQ(Db()->First<RouteSubnetToExitDB>()->Subnet, "10.1.0.0/16,10.2.0.0/16");
  EXPECT_THAT(GetRouteSubnetToExit(), ElementsAre("10.1.0.0/16", "10.2.0.0/16"));
}

TEST_F(SingleValueTest, ValuesNoSchedulerOrRelayCanUseAreRefused) {
  // A value other than the default is stored first, so the check after the loop tells "unchanged"
  // from "reset to the default".
  ASSERT_TRUE(UpdateTunnelMode("low_latency").has_value());
  for (const char* mode : {"fast", "", "HIGH_THROUGHPUT"}) {
    SCOPED_TRACE(mode);
    auto refused = UpdateTunnelMode(mode);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("invalid tunnel mode"));
  }
  EXPECT_EQ(GetTunnelMode(), "low_latency");

  ASSERT_TRUE(UpdateRelayAddrs({"/ip4/192.0.2.1/tcp/1"}, 5).has_value());
  for (int64_t rate : {0, -1}) {
    auto refused = UpdateRelayAddrs({"/ip4/192.0.2.9/tcp/1"}, rate);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("invalid relay rate limit"));
  }
  // Without relays the rate carries nothing.
  EXPECT_TRUE(UpdateRelayAddrs({}, 0).has_value());
}

TEST_F(SingleValueTest, AFailedInsertKeepsTheOldValue) {
  const std::vector<std::string> old = {"/ip4/192.0.2.1/tcp/4001"};
  ASSERT_TRUE(UpdateRelayAddrs(old, 7).has_value());
  auto pages = Db()->Query("PRAGMA page_count");
  ASSERT_TRUE(pages.has_value());
  const int64_t page_count = std::get<int64_t>(pages->at(0).at(0).Data());
  // SQLite may now use no more pages than the file already has, which makes a large insert fail on
  // demand.
  ASSERT_TRUE(Db()->Exec(fmt::format("PRAGMA max_page_count = {}", page_count)).has_value());

  // 20 KB of addresses need pages the file may not grow to: the insert fails after the drop.
  std::vector<std::string> many(1000, "/ip4/192.0.2.200/tcp/5");
  auto failed = UpdateRelayAddrs(many, 9);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("full"));
  // The old row is back although the table had been dropped, because the drop is undone together
  // with the failed insert. Relays have no fallback update, so the error above is that of the
  // rewrite.
  EXPECT_EQ(GetRelayAddrs(), (RelayAddrs{.multi_addrs = old, .rate_limit_mbps = 7}));
  EXPECT_EQ(Db()->Count<RelayAddrsDB>().value(), 1);
}

TEST_F(SingleValueTest, ConcurrentReadsNeverSeeTheSettingGone) {
  // 1400 is not the default of 1280. Every write below stores the same 1400, so any other answer
  // means that a reader met the table without its row.
  ASSERT_TRUE(UpdateMTU(1400).has_value());
  std::atomic<int> defaults_seen{0};
  base::Task reader([&](const base::Context& ctx) {
    while (!ctx.IsDone()) {
      if (GetMTU() != 1400) ++defaults_seen;
    }
  });
  // EXPECT and not ASSERT: a failed write must not leave the test before the reader is cancelled
  // and joined.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(UpdateMTU(1400).has_value());
  reader.Cancel();
  // The counter is final only once the reader has ended.
  reader.Join();
  EXPECT_EQ(defaults_seen, 0);
}

}  // namespace
}  // namespace zerla::cfg
