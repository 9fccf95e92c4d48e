/*
 * Drives the connection manager with fake connections and a clock that moves when a test advances
 * it, so grace periods and the trimming task are exact and need no real waiting. Connect reports a
 * fake connection to the manager as the network would; a trim closes fakes, which remember the
 * code they were closed with and report their disconnection back. Tests then compare the closed
 * connections, GetInfo and GetTagInfo with hand-computed results. Explicit trims run on the test's
 * thread, while the test of the periodic task has to wait with AwaitIdle around each step of the
 * clock. The last test covers NullConnMgr, which keeps no records.
 */
#include "p2p-stack/p2p/net/connmgr/connmgr.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/net/connmgr/null_conn_mgr.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::connmgr {
namespace {

using base::minutes;
using base::seconds;
using testing::FakeConn;
using testing::FakeConnOptions;
using ::testing::HasSubstr;
using testing::NoNetwork;
using testing::TestPeer;

// Bounds the wait in AwaitIdle, so that a task that never arms its timer fails the test instead of
// hanging it.
constexpr base::Duration kWatchdog = seconds(5);
constexpr auto kIn = network::Direction::DirInbound;
constexpr auto kOut = network::Direction::DirOutbound;

class ConnMgrTest : public ::testing::Test {
 protected:
  // Explicit trims look only at the low watermark: their tests pick a high watermark that the
  // trimming task never reaches, so that the explicit trim is the only one.
  std::shared_ptr<BasicConnMgr> Make(int low, int high) {
    auto cm = NewConnManager(low, high, {WithClock(clock_)});
    EXPECT_TRUE(cm.has_value());
    managers_.push_back(*cm);
    return *cm;
  }

  std::shared_ptr<FakeConn> Connect(BasicConnMgr& cm, unsigned peer, FakeConnOptions opts = {}) {
    // Each connection gets a port of its own. GetTagInfo lists connections by address, so two with
    // the same address would appear as one.
    auto addr = multiaddr::Multiaddr::Parse(fmt::format("/ip4/192.0.2.1/tcp/{}", next_port_++));
    EXPECT_TRUE(addr.has_value());
    auto conn = std::make_shared<FakeConn>(TestPeer(peer), *addr, opts, cm.Notifee(), net_);
    cm.Connected(net_, conn);
    return conn;
  }

  // The trimming task and the decayer of the one manager have done the work of their last
  // firing and armed the next.
  void AwaitIdle() { ASSERT_TRUE(clock_.AwaitTimers(2, kWatchdog)); }

  void TearDown() override {
    // Some tests have closed their managers by now; this relies on a repeated Close succeeding.
    for (const auto& cm : managers_) EXPECT_TRUE(cm->Close().has_value());
  }

  base::ManualClock clock_;
  NoNetwork net_;
  unsigned next_port_ = 1000;
  // Declared after the clock and the network, and so destroyed before them, because the managers
  // keep references to the clock.
  std::vector<std::shared_ptr<BasicConnMgr>> managers_;
};

// Gives positions in conns, which equal peer numbers just where a test connected peers 0, 1, 2 and
// so on in that order.
std::set<unsigned> ClosedPeers(const std::vector<std::shared_ptr<FakeConn>>& conns) {
  std::set<unsigned> closed;
  for (unsigned i = 0; i < conns.size(); ++i) {
    if (conns[i]->ClosedWith()) closed.insert(i);
  }
  return closed;
}

TEST_F(ConnMgrTest, TrimmingTaskClosesLeastValuablePeersOnceHighWaterIsReached) {
  auto cm = Make(160, 192);
  // Both timers must be armed before the clock moves, or the advance would pass them by and the
  // task would not fire when expected.
  AwaitIdle();
  std::vector<std::shared_ptr<FakeConn>> conns;
  // One connection short of the high watermark of 192. Each peer's value is its number, so the
  // order in which they would be closed is known.
  for (unsigned i = 0; i < 191; ++i) {
    conns.push_back(Connect(*cm, i));
    cm->TagPeer(TestPeer(i), "app", static_cast<int>(i));
  }
  // Cheap but protected: never closed.
  cm->Protect(TestPeer(0), "keep");
  cm->Protect(TestPeer(1), "keep");

  // Takes all 191 peers past the one-minute grace period and lets the task fire with the count
  // still at 191.
  clock_.Advance(minutes(2));
  AwaitIdle();
  EXPECT_THAT(ClosedPeers(conns), ::testing::IsEmpty()) << "trimmed below the high watermark";

  // The 192nd connection belongs to a peer in its grace period: it counts, but is no candidate.
  conns.push_back(Connect(*cm, 191));
  // One default silence period, enough for the task to check again, while the newest peer stays
  // well inside its grace period.
  clock_.Advance(seconds(10));
  AwaitIdle();

  // 189 candidate connections, 29 over the low watermark: the 29 cheapest unprotected peers.
  std::set<unsigned> want;
  // Peers 2 to 30 are 29 peers with one connection each: 191 old ones less 2 protected leave 189,
  // and 189 - 160 = 29.
  for (unsigned i = 2; i <= 30; ++i) want.insert(i);
  EXPECT_EQ(ClosedPeers(conns), want);
  for (unsigned i : want) EXPECT_EQ(conns[i]->ClosedWith(), kConnGarbageCollected);
  // The 163 that remain are 160 candidates, the two protected peers and the one in its grace
  // period.
  EXPECT_EQ(cm->GetInfo().ConnCount, 192 - 29);
  EXPECT_FALSE(cm->GetInfo().LastTrim.has_value()) << "the task's trims are not explicit ones";
}

TEST_F(ConnMgrTest, CloseOrderOfTwoPeers) {
  struct Side {
    int value;
    network::Direction direction;
    int streams;
  };
  struct Case {
    const char* name;
    Side first;  // closed
    Side second;
  };
  // In each case the later criteria favour the other peer or tie, so the named one must decide.
  // For instance, the inbound peer with 5 streams goes before the outbound one with 1, although it
  // has more streams.
  const Case cases[] = {
      {"lower value", {1, kIn, 9}, {5, kOut, 0}},
      {"no streams before streams, whatever the direction", {0, kOut, 0}, {0, kIn, 3}},
      {"inbound before outbound when both have streams", {0, kIn, 5}, {0, kOut, 1}},
      {"fewer streams", {0, kOut, 1}, {0, kOut, 2}},
      {"fewer streams among inbound", {0, kIn, 2}, {0, kIn, 7}},
  };
  for (const Case& c : cases) {
    // Both orders of arrival, so that the result does not come from the order of the maps.
    for (bool first_connects_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (first_connects_first ? "" : " (swapped)"));
      // With a low watermark of 1 and two connections the target is 1, so exactly one of the two
      // peers is closed.
      auto cm = Make(1, 100);
      std::shared_ptr<FakeConn> first;
      std::shared_ptr<FakeConn> second;
      auto connect = [&](unsigned peer, const Side& side) {
        // The peer numbers stay 10 and 11 in both rounds; what changes is the order in which the
        // entries are made.
        auto conn = Connect(*cm, peer, {.direction = side.direction, .streams = side.streams});
        cm->TagPeer(TestPeer(peer), "v", side.value);
        return conn;
      };
      if (first_connects_first) {
        first = connect(10, c.first);
        second = connect(11, c.second);
      } else {
        second = connect(11, c.second);
        first = connect(10, c.first);
      }
      clock_.Advance(minutes(2));
      cm->TrimOpenConns(base::Background());
      EXPECT_TRUE(first->ClosedWith().has_value());
      EXPECT_FALSE(second->ClosedWith().has_value());
      // The managers of all rounds share one clock. Closing this one stops its task before the
      // next round advances the time.
      ASSERT_TRUE(cm->Close().has_value());
    }
  }
}

TEST_F(ConnMgrTest, TrimClosesWholePeers) {
  // Four connections and a low watermark of 2 give a target of 2. Peer 1 has value 0 and sorts
  // before peer 2 with 10, and its three connections take the target to -1, so peer 2 is left
  // alone.
  auto cm = Make(2, 100);
  std::vector<std::shared_ptr<FakeConn>> cheap = {Connect(*cm, 1), Connect(*cm, 1),
                                                  Connect(*cm, 1)};
  auto dear = Connect(*cm, 2);
  cm->TagPeer(TestPeer(2), "v", 10);
  clock_.Advance(minutes(2));

  cm->TrimOpenConns(base::Background());

  // Two over the low watermark, but the cheapest peer goes with all three of its connections.
  for (const auto& conn : cheap) EXPECT_TRUE(conn->ClosedWith().has_value());
  EXPECT_FALSE(dear->ClosedWith().has_value());
  EXPECT_EQ(cm->GetInfo().ConnCount, 1);
  EXPECT_FALSE(cm->GetTagInfo(TestPeer(1)).has_value());
  ASSERT_TRUE(cm->GetInfo().LastTrim.has_value());
  // The clock has not moved since the trim, so the recorded time must match exactly.
  EXPECT_EQ(*cm->GetInfo().LastTrim, clock_.Now());
}

TEST_F(ConnMgrTest, TrimsThatCloseNothing) {
  struct Case {
    const char* name;
    int low, high;
    int old_conns, new_conns;
    const char* message;  // logged at info level, or nullptr
  };
  // In the first case 100 + 92 = 192 connections are open but just 100 are candidates, fewer than
  // 160. In the second the count equals the low watermark, which is not above it. The last two
  // stop at the zero watermark before anything is logged.
  const Case cases[] = {
      {"too many in the grace period", 160, 192, 100, 92,
       "open connection count above limit but too many are in the grace period"},
      {"at the low watermark", 160, 192, 160, 0, "open connection count below limit"},
      {"low watermark 0 turns trimming off", 0, 192, 200, 0, nullptr},
      {"high watermark 0 turns trimming off", 160, 0, 200, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a message logged by an earlier one cannot satisfy the
    // check.
    log::testing::LogCapture cap;
    auto cm = Make(c.low, c.high);
    std::vector<std::shared_ptr<FakeConn>> conns;
    unsigned peer = 0;
    for (int i = 0; i < c.old_conns; ++i) conns.push_back(Connect(*cm, peer++));
    // Separates the two groups: connections made before this are past the grace period, those made
    // after it are inside.
    clock_.Advance(minutes(2));
    for (int i = 0; i < c.new_conns; ++i) conns.push_back(Connect(*cm, peer++));

    cm->TrimOpenConns(base::Background());

    EXPECT_THAT(ClosedPeers(conns), ::testing::IsEmpty());
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.Contains(c.message));
    }
    ASSERT_TRUE(cm->Close().has_value());
  }
}

TEST_F(ConnMgrTest, TemporaryEntries) {
  // Three peers are connected at the trim, but peer 11 is in its grace period. That leaves two
  // candidate connections, from peers 1 and 2, and a target of 2 - 1 = 1.
  auto cm = Make(1, 100);
  auto a = Connect(*cm, 1);
  auto b = Connect(*cm, 2);
  cm->TagPeer(TestPeer(2), "v", 5);
  // The high value does not save this entry: temporary entries sort first whatever their value.
  cm->TagPeer(TestPeer(10), "v", 100);  // never connects
  cm->TagPeer(TestPeer(11), "v", 100);  // connects before the trim

  auto made = cm->GetTagInfo(TestPeer(10));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->FirstSeen, clock_.Now());
  EXPECT_TRUE(made->Conns.empty());

  // One second more than the grace period, so everything made so far has become old.
  clock_.Advance(seconds(61));
  cm->TagPeer(TestPeer(12), "v", 100);  // tagged inside the grace period
  auto late = Connect(*cm, 11);         // a normal entry now, its grace period restarted
  EXPECT_EQ(cm->GetTagInfo(TestPeer(11))->FirstSeen, clock_.Now());

  // The walk meets peer 10 first and removes its entry without lowering the target, then closes
  // peer 1 with value 0, which brings the target to 0 before peer 2 with value 5.
  cm->TrimOpenConns(base::Background());

  EXPECT_FALSE(cm->GetTagInfo(TestPeer(10)).has_value()) << "old temporary entry kept";
  EXPECT_TRUE(cm->GetTagInfo(TestPeer(12)).has_value()) << "young temporary entry removed";
  EXPECT_TRUE(a->ClosedWith().has_value()) << "the walk goes on past a removed entry";
  EXPECT_FALSE(b->ClosedWith().has_value());
  EXPECT_FALSE(late->ClosedWith().has_value());
}

TEST_F(ConnMgrTest, TagsAndTheirLifetime) {
  log::testing::LogCapture cap;
  auto cm = Make(160, 192);
  const peer::ID p = TestPeer(7);
  EXPECT_FALSE(cm->GetTagInfo(p).has_value());

  auto conn = Connect(*cm, 7);
  const base::Time connected = clock_.Now();
  cm->TagPeer(p, "a", 10);
  // Setting a tag again replaces its value, so "a" counts 5 in the total and not 15.
  cm->TagPeer(p, "a", 5);
  cm->TagPeer(p, "b", 3);
  // Takes "b" from 3 to 12. The next call finds no "c", is given 0 and stores 1.
  cm->UpsertTag(p, "b", [](int v) { return v * 4; });
  cm->UpsertTag(p, "c", [](int v) { return v + 1; });
  // Removing a tag that the peer does not have changes nothing, as the total below confirms.
  cm->UntagPeer(p, "missing");

  auto info = cm->GetTagInfo(p);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Value, 5 + 12 + 1);
  EXPECT_EQ(info->Tags, (std::map<std::string, int>{{"a", 5}, {"b", 12}, {"c", 1}}));
  EXPECT_EQ(info->FirstSeen, connected);
  EXPECT_EQ(info->Conns,
            (std::map<std::string, base::Time>{{conn->RemoteMultiaddr().String(), connected}}));

  cm->UntagPeer(p, "b");
  // The total drops by the 12 that "b" held: 18 - 12 = 6.
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 6);

  // The last connection takes the tags with it.
  ASSERT_TRUE(conn->Close().has_value());
  EXPECT_FALSE(cm->GetTagInfo(p).has_value());
  // The peer comes back as a new entry and inherits nothing from the old one.
  Connect(*cm, 7);
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 0);
  EXPECT_TRUE(cm->GetTagInfo(p)->Tags.empty());

  // Peer 8 has no entry: the call logs the attempt and returns.
  cm->UntagPeer(TestPeer(8), "a");
  EXPECT_TRUE(cap.Contains("tried to remove tag from untracked peer: " + TestPeer(8).String()));
}

TEST_F(ConnMgrTest, Protections) {
  // No connection is made in this test: protection does not depend on the manager tracking the
  // peer.
  auto cm = Make(160, 192);
  const peer::ID p = TestPeer(1);
  EXPECT_FALSE(cm->IsProtected(p, ""));
  EXPECT_FALSE(cm->Unprotect(p, "a"));

  cm->Protect(p, "a");
  cm->Protect(p, "b");
  EXPECT_TRUE(cm->IsProtected(p, ""));
  EXPECT_TRUE(cm->IsProtected(p, "a"));
  EXPECT_FALSE(cm->IsProtected(p, "c"));

  // The result tells whether the peer is still protected, not whether the tag was found. It turns
  // false when the last tag goes.
  EXPECT_TRUE(cm->Unprotect(p, "a")) << "still protected by b";
  EXPECT_FALSE(cm->IsProtected(p, "a"));
  EXPECT_TRUE(cm->IsProtected(p, ""));
  EXPECT_FALSE(cm->Unprotect(p, "b"));
  EXPECT_FALSE(cm->IsProtected(p, ""));
}

TEST_F(ConnMgrTest, InconsistentNotificationsAreLoggedAndIgnored) {
  log::testing::LogCapture cap;
  auto cm = Make(160, 192);
  auto conn = Connect(*cm, 1);
  const base::Time first = clock_.Now();
  // Moves the time on, so that a repeated notification that wrongly restarted the grace period
  // would show in FirstSeen.
  clock_.Advance(seconds(5));

  cm->Connected(net_, conn);
  EXPECT_TRUE(cap.Contains("received connected notification for conn we are already tracking: " +
                           TestPeer(1).String()));
  EXPECT_EQ(cm->GetInfo().ConnCount, 1);
  EXPECT_EQ(cm->GetTagInfo(TestPeer(1))->FirstSeen, first);

  // Built directly and not through Connect, so the manager has not been told of it.
  auto stranger = std::make_shared<FakeConn>(TestPeer(2), multiaddr::Multiaddr(), FakeConnOptions{},
                                             cm->Notifee(), net_);
  cm->Disconnected(net_, stranger);
  EXPECT_TRUE(cap.Contains("received disconnected notification for peer we are not tracking: " +
                           TestPeer(2).String()));
  // The peer is tracked but this connection object is not. The entry and its one real connection
  // must survive the notification.
  auto sibling = std::make_shared<FakeConn>(TestPeer(1), multiaddr::Multiaddr(), FakeConnOptions{},
                                            cm->Notifee(), net_);
  cm->Disconnected(net_, sibling);
  EXPECT_TRUE(cap.Contains("received disconnected notification for conn we are not tracking: " +
                           TestPeer(1).String()));
  EXPECT_EQ(cm->GetInfo().ConnCount, 1);
  EXPECT_TRUE(cm->GetTagInfo(TestPeer(1)).has_value());
}

class FixedLimit final : public GetConnLimiter {
 public:
  explicit FixedLimit(int limit) : limit_(limit) {}
  int GetConnLimit() const override { return limit_; }

 private:
  int limit_;
};

TEST_F(ConnMgrTest, CheckLimitAndInfo) {
  auto cm = Make(160, 192);
  auto low = cm->CheckLimit(FixedLimit(100));
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().Message(),
            "conn manager high watermark limit: 192, exceeds the system connection limit of: 100");
  // A limit equal to the high watermark is enough.
  EXPECT_TRUE(cm->CheckLimit(FixedLimit(192)).has_value());

  const CMInfo info = cm->GetInfo();
  EXPECT_EQ(info.LowWater, 160);
  EXPECT_EQ(info.HighWater, 192);
  EXPECT_EQ(info.GracePeriod, minutes(1));
  EXPECT_EQ(info.ConnCount, 0);
  EXPECT_FALSE(info.LastTrim.has_value());
}

TEST_F(ConnMgrTest, FailingOptionEndsConstruction) {
  Option broken = [](config&) -> base::Result<void> {
    return std::unexpected(base::Error("bad option"));
  };
  // Options run in order, so the clock is set before the second one fails. The error comes back
  // unchanged and no manager is made, which is why this test does not use Make.
  auto cm = NewConnManager(1, 2, {WithClock(clock_), broken});
  ASSERT_FALSE(cm.has_value());
  EXPECT_EQ(cm.error().Message(), "bad option");
}

TEST_F(ConnMgrTest, CloseTwiceIsHarmless) {
  auto cm = Make(160, 192);
  EXPECT_TRUE(cm->Close().has_value());
  // The second call finds the task already gone and reports success.
  EXPECT_TRUE(cm->Close().has_value());
}

TEST(NullConnMgrTest, TracksNothing) {
  NullConnMgr cm;
  const peer::ID p = TestPeer(1);
  cm.TagPeer(p, "a", 10);
  // Accepted without an error and then forgotten, as the checks below show.
  cm.Protect(p, "a");
  auto info = cm.GetTagInfo(p);
  ASSERT_TRUE(info.has_value()) << "an empty record, not none";
  EXPECT_EQ(info->Value, 0);
  EXPECT_TRUE(info->Tags.empty());
  EXPECT_FALSE(cm.IsProtected(p, ""));
  EXPECT_FALSE(cm.Unprotect(p, "a"));
  // Even a limit of 0 passes, since this manager has no watermark to compare it with.
  EXPECT_TRUE(cm.CheckLimit(FixedLimit(0)).has_value());
  // Not null, so a network can register it like that of a real manager.
  EXPECT_NE(cm.Notifee(), nullptr);
  EXPECT_TRUE(cm.Close().has_value());
}

}  // namespace
}  // namespace p2p::connmgr
