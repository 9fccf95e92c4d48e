/*
 * Checks where the plane's reader puts each packet read from the device: in one neighbour's queue
 * or in a drop counter. The fixture runs the reader but no packet task, so a queued packet stays
 * put until the test takes it. Route feeds a single packet and turns the change in queues and
 * counters into an Outcome, while the overflow test feeds a burst and reads the queue itself.
 * Rules and exit settings are changed on the running plane between packets, so a case must undo or
 * overwrite what the next one should not see. The last test needs no plane and calls the two send
 * helpers directly.
 */
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/testing/packets.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::forwarding {
namespace {

using testing::Ipv4Dst;
using testing::Ipv4Packet;
using testing::kIcmp;
using testing::kTcp;
using testing::kUdp;
using testing::PacketSpec;

constexpr const char* kA = "peerA";
constexpr const char* kB = "peerB";
constexpr const char* kExit = "peerE";

// Neighbours A (tunnel address and a LAN subnet), B, and the exit node E, each with a packet
// task's notification; no task consumes the queues, so a test reads where each packet went.
class PktHandlerTest : public testing::PlaneTest {
 protected:
  // The reader starts last, so the three neighbours are in place before it routes its first
  // packet.
  void SetUp() override {
    PlaneTest::SetUp();
    MakePlane();
    AddNeighbour(kA, {"10.99.0.2", "192.168.10.0/24"});
    AddNeighbour(kB, {"10.99.0.3"});
    AddNeighbour(kExit, {"10.99.0.9"});
    StartReader();
  }

  // Where one packet went: the neighbour that got it, or the drop reason counted for it.
  struct Outcome {
    std::optional<std::string> peer;
    // Holds the highest-numbered reason whose counter changed, and stays empty when none did.
    std::optional<DropReason> drop;
    // The packet as it lay in the queue, so a rewritten destination shows here; empty when no
    // neighbour got it.
    base::Bytes queued;
  };
  // The counters add up over the whole test, so a drop is found by comparing them with a snapshot
  // taken before the feed. The queues are read right after Feed, which relies on the reader having
  // dealt with the packet by then.
  Outcome Route(const base::Bytes& packet) {
    std::array<uint64_t, static_cast<size_t>(DropReason::kCount)> before{};
    for (size_t r = 0; r < before.size(); ++r) before[r] = plane_->Drops.Get(DropReason(r));
    Feed({packet});
    Outcome out;
    // The loop goes on after a hit: a packet queued for two neighbours is noticed, and nothing is
    // left behind for the next Route.
    for (const char* peer : {kA, kB, kExit}) {
      auto got = TakeQueued(peer);
      if (got.empty()) continue;
      EXPECT_FALSE(out.peer) << "queued twice";
      out.peer = peer;
      out.queued = got.front();
    }
    for (size_t r = 0; r < before.size(); ++r) {
      if (plane_->Drops.Get(DropReason(r)) != before[r]) out.drop = DropReason(r);
    }
    return out;
  }

  // Each setting is replaced by a new constant object rather than edited, so a reader holding the
  // old pointer keeps a whole value. The three stores are separate steps, so call this between
  // packets, not while one is being routed.
  void SetExit(std::string route_to_exit, std::vector<std::string> subnets, std::string dns) {
    plane_->RouteToExit.store(std::make_shared<const std::string>(std::move(route_to_exit)));
    plane_->RouteSubnetToExitList.store(std::make_shared<const SubnetList>(std::move(subnets)));
    plane_->DNS.store(std::make_shared<const std::string>(std::move(dns)));
  }
};

TEST_F(PktHandlerTest, TunnelAddressAndLanSubnetReachTheirNeighbour) {
  struct Case {
    const char* name;
    PacketSpec spec;
    std::optional<std::string> peer;
    std::optional<DropReason> drop;
  };
  const Case cases[] = {
      {"tunnel address", {.dst = "10.99.0.3"}, kB, std::nullopt},
      {"inside a LAN subnet", {.protocol = kTcp, .dst = "192.168.10.7"}, kA, std::nullopt},
      {"nobody's address", {.dst = "8.8.8.8"}, std::nullopt, DropReason::kNoNextHop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Route(Ipv4Packet(c.spec));
    EXPECT_EQ(got.peer, c.peer);
    EXPECT_EQ(got.drop, c.drop);
  }
}

TEST_F(PktHandlerTest, ForwardingRulesMatchExactTextAndProtocolInAnyCase) {
  auto rule = [](std::string protocol, std::string dst_ip = "") {
    return cfg::ForwardingRule{.DstIpAddr = std::move(dst_ip),
                               .DstPort = dst_ip.empty() ? "53" : "",
                               .Protocol = std::move(protocol),
                               .Priority = "1",
                               .NextHop = "10.99.0.2"};
  };
  struct Case {
    const char* name;
    cfg::ForwardingRule rule;
    PacketSpec spec;
    std::optional<std::string> peer;
  };
  const Case cases[] = {
      {"udp rule beats the destination's own neighbour",
       rule("udp"),
       {.dst = "10.99.0.3", .dst_port = 53},
       kA},
      {"other port: the destination decides", rule("udp"), {.dst = "10.99.0.3"}, kB},
      {"icmp has no protocol text: no match",
       rule("icmp"),
       {.protocol = kIcmp, .dst = "10.99.0.3"},
       kB},
      {"a CIDR never equals an address",
       rule("", "10.1.0.0/24"),
       {.dst = "10.1.0.5"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plane_->AddForwardingRule(c.rule).has_value());
    EXPECT_EQ(Route(Ipv4Packet(c.spec)).peer, c.peer);
    // All cases share one plane, so a rule left in the table could decide the next case's packet.
    ASSERT_TRUE(plane_->RemoveForwardingRule(c.rule).has_value());
    EXPECT_TRUE(plane_->RuleTable.load()->empty());
  }
}

// The priorities tell numbers from text: 10 is above 9, but as strings "9" sorts above "10" and B
// would win. The rule for B is also added first, so insertion order would not give A either.
TEST_F(PktHandlerTest, HigherPriorityRuleIsTriedFirst) {
  cfg::ForwardingRule to_b{.DstPort = "53", .Priority = "9", .NextHop = "10.99.0.3"};
  cfg::ForwardingRule to_a{.DstPort = "53", .Priority = "10", .NextHop = "10.99.0.2"};
  ASSERT_TRUE(plane_->AddForwardingRule(to_b).has_value());
  ASSERT_TRUE(plane_->AddForwardingRule(to_a).has_value());
  EXPECT_EQ(Route(Ipv4Packet({.dst = "8.8.8.8", .dst_port = 53})).peer, kA);
}

TEST_F(PktHandlerTest, RouteToExitTakesWhatNoNeighbourTakesWithinItsList) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    const char* dst;
    std::optional<std::string> peer;
    std::optional<DropReason> drop;
  };
  const Case cases[] = {
      {"empty list: everything unmatched", {}, "8.8.8.8", kExit, std::nullopt},
      {"a neighbour's own address stays with it", {}, "10.99.0.3", kB, std::nullopt},
      {"inside a listed subnet", {"1.1.1.0/24"}, "1.1.1.1", kExit, std::nullopt},
      {"outside the list", {"1.1.1.0/24"}, "8.8.8.8", std::nullopt, DropReason::kOutsideExitList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exit is named by tunnel address, the one SetUp gave to E. Every case sets all the exit
    // values again, so no list carries over.
    SetExit("10.99.0.9", c.list, "");
    Outcome got = Route(Ipv4Packet({.dst = c.dst}));
    EXPECT_EQ(got.peer, c.peer);
    EXPECT_EQ(got.drop, c.drop);
  }
}

TEST_F(PktHandlerTest, DnsRewriteOnlyTowardTheExitNodeAndNeverAfterARule) {
  SetExit("10.99.0.9", {}, "9.9.9.9");
  struct Case {
    const char* name;
    const char* dst;
    bool rule;
    const char* peer;
    const char* dst_after;
  };
  const Case cases[] = {
      {"query to the exit node's address", "10.99.0.9", false, kExit, "9.9.9.9"},
      {"query routed to the exit node", "8.8.8.8", false, kExit, "9.9.9.9"},
      {"query to a neighbour's subnet", "192.168.10.1", false, kA, "192.168.10.1"},
      {"a rule chose the exit node", "8.8.8.8", true, kExit, "8.8.8.8"},
  };
  cfg::ForwardingRule to_exit{.DstPort = "53", .Priority = "1", .NextHop = "10.99.0.9"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule matches port 53 for any destination, so it is present only during its own case;
    // otherwise it would take the other queries too.
    if (c.rule) {
      ASSERT_TRUE(plane_->AddForwardingRule(to_exit).has_value());
    }
    Outcome got = Route(Ipv4Packet({.dst = c.dst, .dst_port = 53}));
    // An assertion, because without a neighbour the queued bytes are empty and hold no address to
    // read.
    ASSERT_EQ(got.peer, c.peer);
    EXPECT_EQ(Ipv4Dst(got.queued), c.dst_after);
    if (c.rule) {
      ASSERT_TRUE(plane_->RemoveForwardingRule(to_exit).has_value());
    }
  }
}

// A neighbour without a packet task includes one whose leave ran after the reader chose it: its
// queue is gone, its notification maybe not yet. Neither makes a queue that no leave would delete.
TEST_F(PktHandlerTest, WhatIsNotIPv4OrHasNoTaskIsDroppedAndCounted) {
  AddNeighbour("peerNoTask", {"10.99.0.4"}, /*task_chan=*/false);
  AddNeighbour("peerLeaving", {"10.99.0.5"});
  {
    // The reader is already running, so the map is changed only under its mutex.
    std::unique_lock lock(plane_->PktHandlerQueueMux);
    plane_->PktHandlerQueue.erase("peerLeaving");
  }
  base::Bytes ipv6(60, 0);
  // The IP version is the upper half of the first byte, so 0x60 reads as 6. At 60 bytes the packet
  // is long enough for an IPv4 header, which leaves the version as the ground for refusing it.
  ipv6[0] = 0x60;
  ipv6[19] = 2;  // bytes 16-19 would read as an address of A's subnet
  base::Bytes short_read = Ipv4Packet({.dst = "10.99.0.2"});
  // One byte less than the smallest IPv4 header, 20 bytes; the full packet would have gone to A.
  short_read.resize(19);
  struct Case {
    const char* name;
    base::Bytes packet;
    DropReason drop;
  };
  const Case cases[] = {
      {"IPv6", ipv6, DropReason::kNotIPv4},
      {"shorter than a header", short_read, DropReason::kNotIPv4},
      {"neighbour without a packet task", Ipv4Packet({.dst = "10.99.0.4"}),
       DropReason::kNoPacketTask},
      {"neighbour whose queue is gone", Ipv4Packet({.dst = "10.99.0.5"}),
       DropReason::kNoPacketTask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Route(c.packet);
    EXPECT_EQ(got.peer, std::nullopt);
    EXPECT_EQ(got.drop, c.drop);
  }
  // Route looks only at A, B and E, so a queue made for either of these two would go unnoticed
  // without this lookup.
  EXPECT_EQ(plane_->FindNeighbourQueue("peerNoTask"), nullptr);
  EXPECT_EQ(plane_->FindNeighbourQueue("peerLeaving"), nullptr);
  // Every buffer taken went back, except the one of the read in progress.
  EXPECT_EQ(plane_->PacketPool.Returns(), fed_);
  EXPECT_EQ(plane_->PacketPool.DoubleReturns(), 0u);
}

TEST_F(PktHandlerTest, FullSampleQueueLosesTheSampleNotThePacket) {
  // Each push uses a new name because samples of one neighbour are summed into its entry: with a
  // repeated name the queue would never fill and the loop would not end.
  for (size_t i = 0; plane_->LinkStatusChan.TryPush(std::to_string(i), 1, 0) ==
                     LinkStatusQueue::PushResult::kQueued;
       ++i) {
  }
  EXPECT_EQ(Route(Ipv4Packet({.dst = "10.99.0.3"})).peer, kB);
}

TEST_F(PktHandlerTest, NeighbourRingOf1024LosesItsOldestAndTheNewPacket) {
  std::vector<base::Bytes> burst;
  for (size_t i = 0; i < kFlowQueueSlots + 1; ++i) {
    // Sizes differ between neighbouring packets so that the checks on both ends can tell them
    // apart: with 1024 slots, burst[1] has 41 bytes against 40 for burst[0], and burst[1023] has
    // 63 against 64 for burst[1024].
    burst.push_back(Ipv4Packet({.dst = "10.99.0.3", .size = 40 + i % 1000}));
  }
  Feed(burst);
  auto queued = TakeQueued(kB);
  // One packet too many costs two: of 1025 fed, the first and the last are lost and 1023 remain. A
  // flow's queue differs, losing its two oldest and keeping the new one.
  ASSERT_EQ(queued.size(), kFlowQueueSlots - 1);
  EXPECT_EQ(queued.front(), burst[1]) << "the oldest is lost";
  EXPECT_EQ(queued.back(), burst[kFlowQueueSlots - 1]) << "the newest is lost";
  EXPECT_EQ(plane_->Drops.Get(DropReason::kRingOverflow), 2u);
  int64_t routed = 0;
  for (const base::Bytes& p : burst) routed += static_cast<int64_t>(p.size());
  {
    // Counted for the neighbour's packet task to report, the lost packets included.
    auto queue = plane_->NeighbourQueue(kB);
    // The reader is still running, so even a read of the byte count takes the queue's lock.
    std::shared_lock lock(queue->mu);
    EXPECT_EQ(queue->routedBytes, routed);
  }
  EXPECT_EQ(plane_->PacketPool.Returns(), fed_);  // each buffer back once
  EXPECT_EQ(plane_->PktDataPool->Gets(), plane_->PktDataPool->Puts());
  EXPECT_EQ(plane_->PacketPool.DoubleReturns(), 0u);
}

TEST_F(PktHandlerTest, PersistingReadErrorsBackOffAndReturnTheirBuffers) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(device_->FeedError(base::Error("read failed")));
  // The first failure is retried at once; the next ones wait 1 ms, then 2 ms.
  ASSERT_TRUE(clock_.AwaitTimers(1, std::chrono::seconds(5)));
  clock_.Advance(std::chrono::milliseconds(1));
  // Waits until the reader has set its next timer; advancing the clock earlier would move time
  // before the pause had begun.
  ASSERT_TRUE(clock_.AwaitTimers(1, std::chrono::seconds(5)));
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "the second pause is 2 ms";
  clock_.Advance(std::chrono::milliseconds(1));
  // The failed reads returned three buffers that did not come from Feed, so they are entered by
  // hand to keep the count in step with the pool's returns; Route's packet then makes four.
  fed_ = 3;
  EXPECT_EQ(Route(Ipv4Packet({.dst = "10.99.0.3"})).peer, kB);
  EXPECT_EQ(plane_->PacketPool.Returns(), 4u) << "three failed reads and the packet taken";
}

TEST(SafeSendTest, ClosedNotificationIsLoggedAndSkipped) {
  logger::testing::ScopedCapture logs;
  Notification n(1);
  safeSend(n);
  safeSend(n);  // full: coalesced, nothing logged
  EXPECT_EQ(n.Size(), 1u);
  n.Close();
  safeSend(n);
  LinkStatusQueue queue(1);
  EXPECT_TRUE(safeSendLinkStatus(queue, "peerA", 1, 0));
  // The single slot is held by peerA's entry, so another name finds no room, while a further
  // sample for peerA needs none.
  EXPECT_FALSE(safeSendLinkStatus(queue, "peerB", 1, 0));  // a second neighbour
  EXPECT_TRUE(safeSendLinkStatus(queue, "peerA", 1, 0));   // summed with the first
  queue.Close();
  // Closing takes precedence over summing: peerA still has an entry, yet its sample is refused.
  EXPECT_FALSE(safeSendLinkStatus(queue, "peerA", 1, 0));
  const auto lines = logs.Lines();
  // The exact count also shows that the accepted and coalesced sends logged nothing, and the
  // indexing below needs all three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("channel is closed, cannot send"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("channel for peerB is full"));
  EXPECT_THAT(lines[2],
              ::testing::HasSubstr("channel for peerA is closed, cannot send link status"));
}

}  // namespace
}  // namespace zerla::forwarding
