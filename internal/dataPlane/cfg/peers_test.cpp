/*
 * Covers adding, editing and removing neighbours, the expiry check and the parser for expiry
 * texts. The store tests start from one filled-in neighbour, change the fields they care about and
 * read the result back through the getters or straight from the table. The expiry cases use a
 * fixed instant in place of the clock, so their results do not depend on the day they run.
 */
#include "internal/dataPlane/cfg/peers.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/expire_time.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"

namespace zerla::cfg {
namespace {

using namespace std::chrono_literals;

class PeersTest : public testing::TempStoreTest {};

// Nearly every field gets a value other than its default, so a column that is dropped on the way
// shows up when whole records are compared.
PeerSetup Neighbour(std::string id) {
  return PeerSetup{.Id = std::move(id),
                   .IpAddr = "10.0.0.2/24",
                   .DeviceName = "branch",
                   .OS = "Linux",
                   .LAN = std::vector<std::string>{"192.168.1.0/24", "192.168.2.0/24"},
                   .ExitNode = false,
                   .RouteToExit = "",
                   .SiteName = "north",
                   .ExpireTime = "",
                   .Status = true};
}

TEST_F(PeersTest, AddStoresOnceAndJoinsTheLanList) {
  EXPECT_TRUE(GetPeerCfgList().empty());
  auto added = SetupPeer2Cfg("add", Neighbour("peer-a"));
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->LAN, "192.168.1.0/24,192.168.2.0/24");
  // The returned neighbour is built from the arguments and this one from the row, so equality
  // shows that all fields were stored.
  EXPECT_EQ(GetPeerCfg("peer-a"), *added);
  EXPECT_EQ(Db()->First<PeerCfgDB>()->LAN, "192.168.1.0/24,192.168.2.0/24");

  // A second "add" for a stored ID must fail and not overwrite; the count shows that it left no
  // extra row either.
  EXPECT_FALSE(SetupPeer2Cfg("add", Neighbour("peer-a")).has_value());
  EXPECT_EQ(GetPeerCfgList().size(), 1u);
}

TEST_F(PeersTest, EditChangesOnlyAStoredNeighbour) {
  ASSERT_TRUE(SetupPeer2Cfg("add", Neighbour("peer-a")).has_value());
  PeerSetup edit = Neighbour("peer-a");
  edit.LAN = std::string("172.16.0.0/12");  // the stored text, taken as it is
  edit.Status = false;
  edit.ExpireTime = "2099-01-01 00:00:00 +0000 UTC";
  ASSERT_TRUE(SetupPeer2Cfg("edit", edit).has_value());
  PeerCfg stored = GetPeerCfg("peer-a");
  EXPECT_EQ(stored.LAN, "172.16.0.0/12");
  EXPECT_FALSE(stored.Status);
  EXPECT_EQ(stored.ExpireTime, "2099-01-01 00:00:00 +0000 UTC");

  // Editing an unknown ID succeeds and returns the arguments, yet stores nothing. The same goes
  // for the action "remove" below, which SetupPeer2Cfg does not know.
  auto unknown = SetupPeer2Cfg("edit", Neighbour("peer-b"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Id, "peer-b");
  auto other = SetupPeer2Cfg("remove", Neighbour("peer-c"));
  ASSERT_TRUE(other.has_value());
  // Three calls succeeded after the first add, but peer-a is still the single row.
  ASSERT_EQ(GetPeerCfgList().size(), 1u);
  EXPECT_EQ(GetPeerCfg("peer-b"), PeerCfg{});
}

TEST_F(PeersTest, RemoveDeletesForGood) {
  ASSERT_TRUE(SetupPeer2Cfg("add", Neighbour("peer-a")).has_value());
  ASSERT_TRUE(RemovePeer2Cfg("peer-a").has_value());
  EXPECT_EQ(GetPeerCfg("peer-a").Id, "");
  // Plain SQL counts what is physically in the table, whatever conditions the typed reads may add.
  auto rows = Db()->Query("SELECT count(*) FROM dataplane_peer_cfg");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(std::get<int64_t>(rows->at(0).at(0).Data()), 0) << "no soft-deleted row left";
  // Added again after the removal: the ID is free.
  EXPECT_TRUE(SetupPeer2Cfg("add", Neighbour("peer-a")).has_value());
}

TEST_F(PeersTest, LinkExpiryFollowsTheStoredInstant) {
  // A sys_days value is midnight UTC, so this is 2023-12-31 23:59:59 UTC, the first text in the
  // table below.
  const auto instant = std::chrono::sys_days(std::chrono::year(2023) / 12 / 31) + 23h + 59min + 59s;
  struct Case {
    const char* expire_time;
    base::WallTime now;
    LinkExpiry want;
  };
  // The first two cases sit on either side of the strict comparison: one second past the expiry is
  // expired, the instant itself is not. An offset is subtracted to get UTC, so -0500 moves the
  // expiry five hours later, to 04:59:59 on January 1, and one hour past `instant` is still in
  // time. Texts that do not parse expect the default result.
  const Case cases[] = {
      {"2023-12-31 23:59:59 +0000 UTC", instant + 1s, {true, instant}},
      {"2023-12-31 23:59:59 +0000 UTC", instant, {false, instant}},
      // The offset fixes the instant: 23:59:59 at +0100 is an hour earlier in UTC.
      {"2023-12-31 23:59:59 +0100 CET", instant - 30min, {true, instant - 1h}},
      {"2023-12-31 23:59:59 -0500 EST", instant + 1h, {false, instant + 5h}},
      {"2099-01-01 00:00:00 +0100 CET",
       instant,
       {false, ParseExpireTime("2099-01-01 00:00:00 +0100 CET").value()}},
      {"", instant, {}},
      {"junk", instant, {}},
  };
  // All cases share one ID, and "add" refuses an ID that is stored, so the row of the previous
  // round goes first. The first round has nothing to remove, which is why that result is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expire_time);
    PeerSetup peer = Neighbour("peer-a");
    peer.ExpireTime = c.expire_time;
    (void)RemovePeer2Cfg("peer-a");
    ASSERT_TRUE(SetupPeer2Cfg("add", peer).has_value());
    LinkExpiry got = CheckLinkExpireTime("peer-a", c.now);
    // LinkExpiry has no equality operator, so its members are compared one by one.
    EXPECT_EQ(got.expired, c.want.expired);
    EXPECT_EQ(got.expire_time, c.want.expire_time);
  }
  EXPECT_FALSE(CheckLinkExpireTime("not-stored", instant).expired);
}

TEST(ExpireTimeTest, RefusesAnythingButTheLayout) {
  // Each text departs from the accepted layout in one place, so a case that parses points at the
  // one check that let it through.
  for (const char* text : {
           "2023-12-31 23:59:59 +0000",       // no zone abbreviation
           "2023-12-31 23:59:59 +0000 ",      // an empty one
           "2023-12-31T23:59:59 +0000 UTC",   // another separator
           "23-12-31 23:59:59 +0000 UTC",     // a two-digit year
           "2023-02-29 00:00:00 +0000 UTC",   // no such day
           "2023-12-31 24:00:00 +0000 UTC",   // no such hour
           "2023-12-31 23:59:59 0000 UTC",    // an unsigned offset
           "2023-12-31 23:59:59 +00:00 UTC",  // an offset with a colon
           "2023-12-31 23:59:59 +0000 U C",   // a blank inside the zone
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseExpireTime(text).has_value());
  }
  // The counterpart to the refused 2023-02-29: 2024 is a leap year. It also covers an offset that
  // is not a whole hour.
  EXPECT_TRUE(ParseExpireTime("2024-02-29 00:00:00 +0530 IST").has_value());
}

}  // namespace
}  // namespace zerla::cfg
