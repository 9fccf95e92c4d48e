/*
 * Checks how a link's state is worked out, how it is written into the stored record, and that
 * concurrent writers of that record do not undo each other. ClassifyLink turns connections and a
 * ping result into a LinkCheck, which MergeCheck then folds into a LinkStatus; both are tested on
 * plain values, without a plane. The last test runs the real accumulator and recorder beside a
 * loop of MergeCheck calls, all on one peer's record. Its tasks are ended in a fixed order, since
 * the totals are exact only after the queue has been drained.
 */
#include "internal/dataPlane/forwarding/link_checker.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/task.h"
#include "internal/dataPlane/forwarding/link_monitor.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"

namespace zerla::forwarding {
namespace {

// A malformed address makes value() throw, so a mistyped case fails loudly. The relayed flag comes
// from the caller and is not read from the address text.
ConnView Conn(std::string_view addr, bool relayed = false) {
  return {.Remote = p2p::multiaddr::Multiaddr::Parse(addr).value(), .Relayed = relayed};
}

TEST(LinkCheckTest, ConnectionsAndPingDecideTheLink) {
  const ConnView quic = Conn("/ip4/127.0.0.1/udp/4001/quic-v1");
  const ConnView tcp = Conn("/ip4/127.0.0.2/tcp/4002");
  const ConnView circuit = Conn(
      "/ip4/127.0.0.3/udp/4003/quic-v1/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK"
      "/p2p-circuit",
      true);
  const ConnView ip6 = Conn("/ip6/::1/udp/4004/quic-v1");
  // The expected LinkCheck is filled by position as status, protocol, endpoint and tunnel address,
  // so the table depends on the field order of that struct.
  struct Case {
    const char* name;
    std::vector<ConnView> conns;
    bool answered;
    LinkCheck want;
  };
  const Case cases[] = {
      {"one quic", {quic}, true, {"direct", "QUIC", "127.0.0.1:4001", "10.0.0.2"}},
      {"the last one decides",
       {quic, tcp},
       true,
       {"direct", "TCP TLS1.3", "127.0.0.2:4002", "10.0.0.2"}},
      {"a relayed one makes it relay",
       {quic, circuit},
       true,
       {"relay", "QUIC", "127.0.0.3:4003", "10.0.0.2"}},
      {"no ipv4: nothing told", {ip6}, true, {"direct", "", "", "10.0.0.2"}},
      {"no answer", {quic}, false, {"offline", "", "", "10.0.0.2"}},
      {"no connection", {}, false, {"offline", "", "", "10.0.0.2"}},
  };
  for (const Case& c : cases) {
    const LinkCheck got = ClassifyLink(c.conns, c.answered, "10.0.0.2");
    EXPECT_EQ(got.Status, c.want.Status) << c.name;
    EXPECT_EQ(got.Protocol, c.want.Protocol) << c.name;
    EXPECT_EQ(got.EndPoint, c.want.EndPoint) << c.name;
    EXPECT_EQ(got.TunnelIP, c.want.TunnelIP) << c.name;
  }
}

TEST(LinkCheckTest, MergeKeepsTheOtherWritersFields) {
  const LinkStatus before{.Tx = 1,
                          .Rx = 2,
                          .TxPerSec = 3,
                          .RxPerSec = 4,
                          .Latency = 5,
                          .Jitter = 6,
                          .Status = "direct",
                          .Protocol = "QUIC",
                          .EndPoint = "127.0.0.1:4001",
                          .DailyTraffic = {.Tx = 7, .Rx = 8}};
  LinkStatus kept = before;
  // Protocol and endpoint are left empty here, which MergeCheck takes as not told, so the old
  // values stay.
  MergeCheck(kept, {.Status = "relay", .TunnelIP = "10.0.0.2"});
  LinkStatus want = before;
  want.Status = "relay";
  want.TunnelIP = "10.0.0.2";
  EXPECT_EQ(kept, want) << "protocol and endpoint stay when no connection told them";

  LinkStatus offline = before;
  // Going offline clears the rates, latency and jitter (3, 4, 5 and 6 before) and sets protocol
  // and endpoint to "unknown". The traffic counts 1, 2, 7 and 8 survive, because they record what
  // was already sent.
  MergeCheck(offline, {.Status = "offline", .TunnelIP = "10.0.0.2"});
  EXPECT_EQ(offline, (LinkStatus{.Tx = 1,
                                 .Rx = 2,
                                 .Status = "offline",
                                 .Protocol = "unknown",
                                 .EndPoint = "unknown",
                                 .TunnelIP = "10.0.0.2",
                                 .DailyTraffic = {.Tx = 7, .Rx = 8}}));
}

class LinkWritersTest : public testing::PlaneTest {};

// The accumulator, the recorder and the checker write one record at once: no count and no status
// field may be lost.
TEST_F(LinkWritersTest, ConcurrentWritersLoseNothing) {
  MakePlane();
  const std::string peer = "peer";
  // Starts as direct, so the relay status expected at the end can only come from the checker's
  // updates.
  SetupLinkStatus(*plane_, kLinkAdd, peer, LinkStatus{.Status = "direct"});
  constexpr int kSamples = 20000;
  constexpr int kChecks = 2000;
  std::atomic<bool> stop{false};
  {
    base::Task accumulator([&](const base::Context&) { AccumulateLinkStatus(*plane_); });
    base::Task recorder([&](const base::Context&) {
      RateRecorder rates(*plane_, [](const std::string&) { return base::milliseconds(2); });
      // At least one tick: on a loaded machine this task may first run after the others ended.
      do {
        rates.Tick();
      } while (!stop);
    });
    base::Task checker([&](const base::Context&) {
      for (int i = 0; i < kChecks; ++i) {
        const LinkCheck check{.Status = std::string(i % 2 ? kLinkRelay : kLinkDirect),
                              .Protocol = "QUIC",
                              .EndPoint = "127.0.0.1:" + std::to_string(i),
                              .TunnelIP = "10.0.0.2"};
        plane_->LinkStatus.Update(peer, [&](LinkStatus& r) { MergeCheck(r, check); });
      }
    });
    base::Task sender([&](const base::Context&) {
      for (int i = 0; i < kSamples; ++i) {
        // Each sample adds 1 sent and 2 received, so 20000 samples must total 20000 and 40000. A
        // push that was not queued would make those totals unreachable.
        ASSERT_EQ(plane_->LinkStatusChan.TryPush(peer, 1, 2), LinkStatusQueue::PushResult::kQueued);
        // Ends the accumulator's rest now and then, so that it takes while the others write.
        if (i % 100 == 0) clock_.Advance(LinkStatusQueue::kRest);
      }
    });
    // The queue is closed only after the sender is done, since closing lets the accumulator
    // finish. The recorder is stopped last so that it ticks throughout.
    ASSERT_TRUE(sender.WaitFor(base::seconds(60)));
    ASSERT_TRUE(checker.WaitFor(base::seconds(60)));
    plane_->LinkStatusChan.Close();
    ASSERT_TRUE(accumulator.WaitFor(base::seconds(60)));
    stop = true;
  }
  const LinkStatus record = *plane_->LinkStatus.Load(peer);
  // How much sits in either field depends on when the last tick ran, so only the sum is fixed.
  EXPECT_EQ(record.DailyTraffic.Tx + record.Tx, kSamples);
  EXPECT_EQ(record.DailyTraffic.Rx + record.Rx, 2 * kSamples);
  EXPECT_EQ(record.Status, kLinkRelay);
  EXPECT_EQ(record.EndPoint, "127.0.0.1:" + std::to_string(kChecks - 1));
  EXPECT_EQ(record.TunnelIP, "10.0.0.2");
  // The recorder was given a ping time of 2 ms, and the latency is half of it.
  EXPECT_DOUBLE_EQ(record.Latency, 1);
}

}  // namespace
}  // namespace zerla::forwarding
