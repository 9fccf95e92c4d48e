// The link expiry of joined neighbours, on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/eventually.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/testing/join_test.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::forwarding {
namespace {

using ::testing::HasSubstr;

class LinkExpiryTest : public testing::JoinTest {
 protected:
  [[nodiscard]] bool StoredStatus(const std::string& peer) const {
    return cfg::GetPeerCfg(peer).Status;
  }
  // Returns a copy taken under the mutex. The copy shares its finished event with the expiry task,
  // so it can still be waited on after a later join has replaced the entry in the map.
  [[nodiscard]] LinkTimer Timer(const std::string& peer) const {
    std::lock_guard lock(plane_->PeerToTimerMux);
    auto it = plane_->PeerToTimer.find(peer);
    return it == plane_->PeerToTimer.end() ? LinkTimer() : it->second;
  }
};

// The join still answers success; the neighbour is left inside it and stored as stopped, and
// the plane's neighbour list is read again.
TEST_F(LinkExpiryTest, LinkExpiredAlreadyIsLeftInsideItsOwnJoin) {
  cfg::PeerCfg peer = Neighbour("10.1.1.2/24", "192.168.1.0/24");
  // With a time in the past, SetDisableLinkTimer takes its expired branch and calls DisableLink
  // before the join has returned.
  Store(peer, "2020-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(plane_->EventNewJoinedPeer(nlohmann::ordered_json(peer)), nlohmann::json::object());
  EXPECT_FALSE(StoredStatus(peer.Id));
  // Stopping the link rewrites the stored neighbour with only its status changed, so the expire
  // time has to survive.
  EXPECT_EQ(cfg::GetPeerCfg(peer.Id).ExpireTime, "2020-01-01 00:00:00 +0000 UTC");
  EXPECT_FALSE(plane_->LinkStatus.Load(peer.Id).has_value());
  EXPECT_FALSE(plane_->PeerTable.Load("192.168.1.0/24").has_value());
  ASSERT_EQ(plane_->Peers.load()->size(), 1u);
  EXPECT_FALSE(plane_->Peers.load()->front().Status);
  // The tasks must have ended before the queue is looked at, because a packet task still starting
  // up could add its entry later.
  EXPECT_TRUE(TasksEnded());
  EXPECT_TRUE(plane_->PktHandlerQueue.empty()) << "a packet task that began after the leave";
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "an expired link arms no timer";
}

// The timer checks the store again when it fires: a stored time moved later keeps the link and
// arms nothing new; one left in place disables it.
TEST_F(LinkExpiryTest, TimerFiresAndChecksTheStoreAgain) {
  // Both rounds use the same plane, so each must leave the neighbour removed and its tasks ended
  // before the next begins.
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved later" : "left in place");
    cfg::PeerCfg peer = Neighbour();
    const base::WallTime now = clock_.WallNow();
    Store(peer, ExpireText(now + base::hours(1)));
    ASSERT_TRUE(plane_->NewJoinedPeer(peer).has_value());
    ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5))) << "the expiry timer";
    if (moved) {
      // Changes only the store; the timer already armed keeps its deadline of one hour.
      ASSERT_TRUE(cfg::SetupPeer2Cfg("edit", {.Id = peer.Id,
                                              .IpAddr = peer.IpAddr,
                                              .ExpireTime = ExpireText(now + base::hours(2)),
                                              .Status = true})
                      .has_value());
    }
    // One second past the armed time. In the moved round the store says two hours, which is
    // neither reached nor at or before the armed hour, so StillDue is false and the link stays. In
    // the other round the stored time equals the armed one and the link is disabled.
    clock_.Advance(base::hours(1) + base::seconds(1));
    // The event fires after DisableLink has returned, so the store and the link record are settled
    // once this wait ends.
    ASSERT_TRUE(Timer(peer.Id).WaitFor(base::seconds(5))) << "the timer did not fire";
    EXPECT_EQ(StoredStatus(peer.Id), moved);
    EXPECT_EQ(plane_->LinkStatus.Load(peer.Id).has_value(), moved);
    EXPECT_EQ(clock_.PendingTimers(), 0u) << "a timer that fired arms no other";
    if (moved) {
      // The link kept in this round is still joined and has to be taken down by hand; in the other
      // round the expiry has done that.
      ASSERT_TRUE(plane_->RemoveJoinedPeer(peer).has_value());
    }
    EXPECT_TRUE(TasksEnded());
  }
}

// A join re-arms: the timer of the earlier join is stopped.
TEST_F(LinkExpiryTest, LaterJoinStopsTheEarlierTimer) {
  cfg::PeerCfg peer = Neighbour();
  Store(peer, ExpireText(clock_.WallNow() + base::hours(1)));
  ASSERT_TRUE(plane_->NewJoinedPeer(peer).has_value());
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
  // Taken before the second join, which puts a new timer under the same peer.
  LinkTimer first = Timer(peer.Id);
  ASSERT_TRUE(plane_->NewJoinedPeer(peer).has_value());
  // A stopped timer fires its finished event too, without disabling the link, so this wait ends
  // although the clock has not moved.
  EXPECT_TRUE(first.WaitFor(base::seconds(5))) << "the first timer still waits";
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
  EXPECT_TRUE(base::testing::Eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_FALSE(Timer(peer.Id).Finished());
}

TEST_F(LinkExpiryTest, LogsTheDurationAsHoursMinutesAndSeconds) {
  logger::testing::ScopedCapture logs;
  const base::WallTime expiry = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  // 3723500 ms before the expiry is 3600 s, 120 s and 3.5 s, which must be logged as "1h2m3.5s".
  clock_.SetWall(expiry - base::milliseconds(3723500));
  cfg::PeerCfg peer = Neighbour();
  Store(peer, "2030-01-01 00:00:00 +0000 UTC");
  // Stored without an expire time, so the second call returns after its log line and arms nothing.
  cfg::PeerCfg unset = Neighbour("10.1.1.3");
  Store(unset);
  plane_->SetDisableLinkTimer(peer.Id);
  plane_->SetDisableLinkTimer(unset.Id);
  const std::string all = logs.Text();
  EXPECT_THAT(all, HasSubstr("Setting disable link timer for peer " + peer.Id +
                             ", expire time: 2030-01-01 00:00:00 +0000 UTC, duration: 1h2m3.5s"));
  EXPECT_THAT(all, HasSubstr("No expire time set for link"));
  EXPECT_THAT(all, HasSubstr("fn=set_disable_link_timer"));
}

}  // namespace
}  // namespace zerla::forwarding
