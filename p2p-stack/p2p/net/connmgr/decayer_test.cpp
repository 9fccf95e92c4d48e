/*
 * Tests decaying tags through a whole connection manager on a manual clock, so minutes of decay
 * pass without real waiting. A test registers a tag, bumps it, waits for the bump to run, then
 * advances the clock tick by tick and reads the values back with GetTagInfo. Bumps and ticks have
 * exact waits, AwaitBumps and AwaitIdle; removals and closes give no such signal and are polled
 * with Eventually. The last two tests stop the manager first, to see what a tag does without a
 * running task.
 */
#include "p2p-stack/p2p/net/connmgr/decayer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/testing/eventually.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/net/connmgr/connmgr.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::connmgr {
namespace {

using base::minutes;
using base::seconds;
using testing::FakeConn;
using testing::NoNetwork;
using testing::TestPeer;

// Real time, unlike the manual clock: it bounds how long a test waits for a task before it fails.
constexpr base::Duration kWatchdog = seconds(5);

class DecayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cm = NewConnManager(160, 192, {WithClock(clock_)});
    ASSERT_TRUE(cm.has_value());
    cm_ = *cm;
    // Both timers must be armed before a test moves the clock; a task that started after the first
    // Advance would set its ticks from a later time.
    AwaitIdle();
  }
  void TearDown() override {
    // Empty when a test has dropped the manager itself. A test that has only closed it closes it a
    // second time here, which must succeed too.
    if (cm_) {
      EXPECT_TRUE(cm_->Close().has_value());
    }
  }

  // Both tasks of the manager have done the work of their last firing and armed the next.
  void AwaitIdle() { ASSERT_TRUE(clock_.AwaitTimers(2, kWatchdog)); }
  // Moves to the next tick of the decayer and waits until its work is done.
  void Tick() {
    // One resolution step, so a single decayer tick falls due. AwaitIdle then returns only after
    // that tick's timer is armed again, which run() does after tick().
    clock_.Advance(minutes(1));
    AwaitIdle();
  }

  // Adds each delta and tells bumped_ that it ran.
  BumpFn CountingSum() {
    // Runs on the decayer's task, while the test takes the results from bumped_ on its own thread.
    return [this](DecayingValue v, int delta) {
      EXPECT_TRUE(bumped_.TryPush(v.Value + delta));
      return v.Value + delta;
    };
  }
  // Waits until the task has run `n` more bumps. A bump runs under its segment's lock, so a
  // GetTagInfo after this sees its result.
  void AwaitBumps(int n) {
    // Takes one entry per bump, so entries left from earlier bumps would count towards `n`; tests
    // await each bump they make through a running manager.
    for (int i = 0; i < n; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
      ASSERT_TRUE(bumped_.Pop(ctx).has_value()) << "bump not run";
    }
  }
  std::shared_ptr<DecayingTag> Register(const std::string& name, base::Duration interval,
                                        DecayFn decay) {
    auto tag = cm_->RegisterDecayingTag(name, interval, std::move(decay), CountingSum());
    EXPECT_TRUE(tag.has_value()) << tag.error().Message();
    return tag.value_or(nullptr);
  }
  // Returns -1 for an unknown peer and for a peer without the tag alike, so it suits tests whose
  // values stay above that.
  int ValueOf(const peer::ID& p, const std::string& tag) {
    auto info = cm_->GetTagInfo(p);
    if (!info || !info->Tags.contains(tag)) return -1;
    return info->Tags.at(tag);
  }

  // Declared before cm_ and so destroyed after it: the manager's tasks use the clock, and the bump
  // functions use bumped_.
  base::ManualClock clock_;
  NoNetwork net_;
  base::Chan<int> bumped_{1024};
  std::shared_ptr<BasicConnMgr> cm_;
};

using base::testing::Eventually;

// Never asks for removal, so a value may reach zero or below and still stay. Subtract(0) holds a
// value steady across ticks.
DecayFn Subtract(int n) {
  return [n](DecayingValue v) { return DecayResult{.after = v.Value - n}; };
}

// An interval of 10 s is raised to 1 minute, so each tick takes one off.
TEST_F(DecayerTest, IntervalBelowResolutionBecomesResolution) {
  log::testing::LogCapture cap;
  auto tag = Register("short", seconds(10), Subtract(1));
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->Interval(), minutes(1));
  EXPECT_TRUE(cap.Contains(
      "decay interval for short (10s) was lower than tracker's resolution (1m0s); overridden to "
      "resolution"));

  ASSERT_TRUE(tag->Bump(TestPeer(1), 100).has_value());
  // Without this wait the first tick could run before the bump, find no value to decay, and leave
  // 100 instead of 99.
  AwaitBumps(1);
  for (int want : {99, 98, 97}) {
    Tick();
    EXPECT_EQ(ValueOf(TestPeer(1), "short"), want);
  }
}

TEST_F(DecayerTest, DecaysAtTheTicksAtOrAfterEachDueTime) {
  log::testing::LogCapture cap;
  const base::Time start = clock_.Now();
  std::vector<base::Duration> decayed_at;
  // Called on the decayer's task. The test reads decayed_at only after Tick() has seen that work
  // finished.
  auto tag = Register("slow", seconds(90), [&](DecayingValue v) {
    decayed_at.push_back(clock_.Now() - start);
    return DecayResult{.after = v.Value - 1};
  });
  EXPECT_TRUE(cap.Contains(
      "decay interval for tag slow (1m30s) is not a multiple of tracker's resolution (1m0s); some "
      "precision may be lost"));
  ASSERT_TRUE(tag->Bump(TestPeer(1), 100).has_value());
  AwaitBumps(1);

  // Ticks fall at 60, 120, 180, 240, 300 and 360 s. The due time goes 90, 180, 270, 360, so the
  // ticks at 60 and 240 s find nothing due, and four decays take 100 to 96.
  for (int i = 0; i < 6; ++i) Tick();

  // Due at 90 s, 180 s, 270 s and 360 s; the decayer ticks every minute.
  EXPECT_EQ(decayed_at,
            (std::vector<base::Duration>{seconds(120), seconds(180), seconds(300), seconds(360)}));
  EXPECT_EQ(ValueOf(TestPeer(1), "slow"), 96);
}

TEST_F(DecayerTest, BumpsMakeTemporaryEntriesAndCountInTheTotal) {
  // Subtracting nothing keeps the sums exact whatever the ticks do.
  auto tag = Register("score", minutes(1), Subtract(0));
  const peer::ID p = TestPeer(3);
  ASSERT_TRUE(tag->Bump(p, 4).has_value());
  ASSERT_TRUE(tag->Bump(p, 6).has_value());
  AwaitBumps(2);

  auto info = cm_->GetTagInfo(p);
  ASSERT_TRUE(info.has_value()) << "a bump on an unconnected peer makes an entry";
  EXPECT_EQ(info->Value, 10);
  EXPECT_TRUE(info->Conns.empty());

  // The decaying value shows under its name, over a plain tag of the same name.
  cm_->TagPeer(p, "score", 1);
  // The total counts both values named "score": 10 decaying, 1 plain, and 2 for "plain" make 13,
  // although Tags shows only the 10.
  cm_->TagPeer(p, "plain", 2);
  info = cm_->GetTagInfo(p);
  EXPECT_EQ(info->Tags, (std::map<std::string, int>{{"score", 10}, {"plain", 2}}));
  EXPECT_EQ(info->Value, 13);

  ASSERT_TRUE(tag->Remove(p).has_value());
  // Removal runs on the task without a signal, so the total is polled. The plain 1 and 2 remain.
  ASSERT_TRUE(Eventually([&] { return cm_->GetTagInfo(p)->Value == 3; }));
}

TEST_F(DecayerTest, DecayThatAsksForRemovalDropsTheValue) {
  // Returns the value unchanged along with the removal, which shows that `remove` wins over
  // `after`: the total goes from 7 + 5 = 12 back to 7.
  auto tag = Register("gone", minutes(1), [](DecayingValue v) {
    return DecayResult{.after = v.Value, .remove = true};
  });
  const peer::ID p = TestPeer(4);
  cm_->TagPeer(p, "plain", 7);
  ASSERT_TRUE(tag->Bump(p, 5).has_value());
  AwaitBumps(1);
  EXPECT_EQ(cm_->GetTagInfo(p)->Value, 12);

  Tick();

  auto info = cm_->GetTagInfo(p);
  EXPECT_EQ(info->Value, 7);
  EXPECT_FALSE(info->Tags.contains("gone"));
}

TEST_F(DecayerTest, LastConnectionTakesDecayingValues) {
  auto tag = Register("score", minutes(1), Subtract(0));
  const peer::ID p = TestPeer(5);
  auto conn = std::make_shared<FakeConn>(p, multiaddr::Multiaddr(), testing::FakeConnOptions{},
                                         cm_->Notifee(), net_);
  cm_->Connected(net_, conn);
  ASSERT_TRUE(tag->Bump(p, 8).has_value());
  AwaitBumps(1);
  // FakeConn reports Disconnected within Close(), on this thread, so the entry can be checked at
  // once without polling.
  ASSERT_TRUE(conn->Close().has_value());
  EXPECT_FALSE(cm_->GetTagInfo(p).has_value());
}

// Follows a tag through its close: the name is taken while it is open, bumps and removals are
// refused as soon as Close() returns, and the value and the name go once the task has handled the
// close.
TEST_F(DecayerTest, ClosedTags) {
  log::testing::LogCapture cap;
  auto tag = Register("t", minutes(1), Subtract(1));
  const peer::ID p = TestPeer(6);
  ASSERT_TRUE(tag->Bump(p, 9).has_value());
  AwaitBumps(1);

  auto again = cm_->RegisterDecayingTag("t", minutes(1), Subtract(1), CountingSum());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "decaying tag with name t already exists");

  ASSERT_TRUE(tag->Close().has_value());
  auto bump = tag->Bump(p, 1);
  ASSERT_FALSE(bump.has_value());
  EXPECT_EQ(bump.error().Message(),
            "decaying tag t had been closed; no further bumps are accepted");
  auto remove = tag->Remove(p);
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error().Message(),
            "decaying tag t had been closed; no further removals are accepted");
  EXPECT_TRUE(tag->Close().has_value());
  EXPECT_TRUE(cap.Contains("duplicate decaying tag closure: t; skipping"));

  // Once the close is processed, the peer's value is gone and the name is free again.
  ASSERT_TRUE(Eventually([&] { return cm_->GetTagInfo(p)->Value == 0; }));
  // The probe registers the tag itself, so it can succeed only once; another try would find the
  // name taken again.
  ASSERT_TRUE(Eventually([&] {
    return cm_->RegisterDecayingTag("t", minutes(1), Subtract(1), CountingSum()).has_value();
  }));
}

// With nothing draining the queue, 128 bumps fill it exactly and the next one is refused. The
// manager still holds its decayer, so the error is about the queue and not about a closed tag.
TEST_F(DecayerTest, FullQueueRefusesTheNextBump) {
  auto tag = Register("busy", minutes(1), Subtract(1));
  // A closed manager has stopped its decayer: the commands stay queued.
  ASSERT_TRUE(cm_->Close().has_value());
  for (unsigned i = 0; i < decayer::kQueueLength; ++i) {
    ASSERT_TRUE(tag->Bump(TestPeer(i), 1).has_value()) << i;
  }
  auto full = tag->Bump(TestPeer(7), 1);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(),
            fmt::format("unable to bump decaying tag for peer {}, tag busy, delta 1; queue full "
                        "(len=128)",
                        TestPeer(7)));
}

// Dropping the manager ends the decayer, and the tag's weak pointer no longer locks. Bump then
// fails, while Close succeeds because no values are left to remove.
TEST_F(DecayerTest, TagOutlivingItsManagerOnlyFails) {
  auto tag = Register("orphan", minutes(1), Subtract(1));
  ASSERT_TRUE(cm_->Close().has_value());
  cm_.reset();
  EXPECT_FALSE(tag->Bump(TestPeer(1), 1).has_value());
  EXPECT_TRUE(tag->Close().has_value());
}

}  // namespace
}  // namespace p2p::connmgr
