#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/flow_key.h"
#include "internal/dataPlane/forwarding/testing/packets.h"
#include "internal/dataPlane/forwarding/testing/peer_stream.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::forwarding {
namespace {

using base::testing::Eventually;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Ipv4Packet;

constexpr const char* kPeer = "peerR";
constexpr int64_t kPacket = 1250;  // 100 of them fill the default bucket

// One neighbour with its packet task; packets go straight into its queue, as the reader puts
// them there, and each test reads the flow queues the task fills.
class PktHandlerForPeerTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    MakePlane();
    AddNeighbour(kPeer, {"10.99.0.2"});
  }

  // A UDP packet of `size` bytes of one flow, numbered in its last two bytes.
  static base::Bytes Numbered(int n, size_t size = kPacket, uint16_t src_port = 40000) {
    base::Bytes p = Ipv4Packet({.src_port = src_port, .size = size});
    p[size - 2] = static_cast<uint8_t>(n >> 8);
    p[size - 1] = static_cast<uint8_t>(n);
    return p;
  }
  static int NumberOf(base::ByteSpan p) { return (p[p.size() - 2] << 8) | p[p.size() - 1]; }

  void Enqueue(const std::vector<base::Bytes>& packets, bool wake = true) {
    std::shared_ptr<flowQueue> queue = plane_->NeighbourQueue(kPeer);
    for (const base::Bytes& bytes : packets) {
      PktPtr pkt = plane_->PktDataPool->Get();
      pkt->BufPtr = plane_->PacketPool.Get();
      std::ranges::copy(bytes, pkt->BufPtr.Data().begin());
      pkt->PeerId = kPeer;
      pkt->Plen = static_cast<int>(bytes.size());
      pkt->Packet = pkt->BufPtr.Data().first(bytes.size());
      std::unique_lock lock(queue->mu);
      queue->routedBytes += static_cast<int64_t>(bytes.size());
      ASSERT_EQ(queue->push(std::move(pkt)), nullptr);
    }
    if (!wake) return;
    std::shared_lock lock(plane_->PktHandlerChansMux);
    safeSend(*plane_->PktHandlerChans.at(kPeer));
  }

  std::shared_ptr<flowQueue> FlowOf(const base::Bytes& packet) {
    uint32_t h = hash(*getFlowKey(packet));
    flowShard& shard = plane_->FlowShards[h & 7];
    std::shared_lock lock(shard.mu);
    auto it = shard.m.find(h);
    return it == shard.m.end() ? nullptr : it->second;
  }
  size_t FlowCount(const base::Bytes& packet) {
    auto flow = FlowOf(packet);
    if (!flow) return 0;
    std::shared_lock lock(flow->mu);
    return flow->count();
  }
  // Waits until the flow of `packet` holds `n` packets.
  void AwaitFlow(const base::Bytes& packet, size_t n) {
    ASSERT_TRUE(Eventually([&] { return FlowCount(packet) == n; }))
        << "flow holds " << FlowCount(packet) << ", want " << n;
  }
  // Waits until the task has reported `bytes` sent to the neighbour in all.
  void AwaitReportedTx(int64_t bytes) {
    ASSERT_TRUE(Eventually([&] {
      std::vector<LinkStatusData> sums;
      if (plane_->LinkStatusChan.TryPop(sums)) {
        for (const LinkStatusData& s : sums) {
          EXPECT_EQ(s.PeerId, kPeer);
          EXPECT_EQ(s.Rx, 0);
          reported_tx_ += s.Tx;
        }
      }
      return reported_tx_ == bytes;
    })) << "reported "
        << reported_tx_ << ", want " << bytes;
  }
  std::vector<base::Bytes> Burst(int first, int count) {
    std::vector<base::Bytes> out;
    for (int i = first; i < first + count; ++i) out.push_back(Numbered(i));
    return out;
  }

  // Packets of `count` flows, one each, numbered from `first` by their source port.
  static std::vector<base::Bytes> Flows(int first, int count) {
    std::vector<base::Bytes> out;
    for (int i = first; i < first + count; ++i) {
      out.push_back(Ipv4Packet({.src_port = static_cast<uint16_t>(i), .size = 100}));
    }
    return out;
  }
  // Packets in all flows, and the flows.
  std::pair<size_t, size_t> Held() {
    size_t packets = 0;
    size_t flows = 0;
    for (flowShard& shard : plane_->FlowShards) {
      std::shared_lock lock(shard.mu);
      flows += shard.m.size();
      for (const auto& [h, flow] : shard.m) {
        std::shared_lock flow_lock(flow->mu);
        packets += flow->count();
      }
    }
    return {packets, flows};
  }
  // Releases every packet the flows hold, as a scheduler would take them; the flows stay.
  void DrainFlows() {
    for (flowShard& shard : plane_->FlowShards) {
      std::shared_lock lock(shard.mu);
      for (const auto& [h, flow] : shard.m) {
        std::unique_lock flow_lock(flow->mu);
        while (PktPtr pkt = flow->take()) cleanupPktData(std::move(pkt));
      }
    }
  }
  // Feeds `count` one-packet flows from `first` in rounds the neighbour's ring can hold, waiting
  // until the task has sorted each round.
  void FeedFlows(int first, int count) {
    constexpr int kChunk = 1000;
    for (int at = first; at < first + count; at += kChunk) {
      const int n = std::min(kChunk, first + count - at);
      const uint64_t before = Sorted();
      Enqueue(Flows(at, n));
      ASSERT_TRUE(Eventually([&] { return Sorted() == before + static_cast<uint64_t>(n); }));
    }
  }
  // Packets the task has put in a flow or dropped.
  uint64_t Sorted() {
    return Held().first + plane_->Drops.Get(DropReason::kMemoryBound) + drained_;
  }

  int64_t reported_tx_ = 0;
  uint64_t drained_ = 0;
};

// The packets a neighbour holds stop at its share of the budget: the rest is dropped and
// counted, and the share comes back as its packets are released.
TEST_F(PktHandlerForPeerTest, HeldPacketsStopAtTheNeighboursShare) {
  StartPeerTask(kPeer);
  const int64_t per_packet = static_cast<int64_t>(plane_->PacketPool.Size());
  const auto fit = static_cast<int>(kPeerHeldBytes / per_packet);
  ASSERT_NO_FATAL_FAILURE(FeedFlows(1, fit + 500));
  EXPECT_EQ(Held().first, static_cast<size_t>(fit));
  EXPECT_EQ(plane_->Drops.Get(DropReason::kMemoryBound), 500u);
  EXPECT_EQ(plane_->Budget.Held(), fit * per_packet);

  DrainFlows();
  drained_ = static_cast<uint64_t>(fit);
  EXPECT_EQ(plane_->Budget.Held(), 0);
  ASSERT_NO_FATAL_FAILURE(FeedFlows(1, 10));
  EXPECT_EQ(Held().first, 10u);
  EXPECT_EQ(plane_->Drops.Get(DropReason::kMemoryBound), 500u);
}

// Past the flow limit new flows share one flow per shard: the flows stop growing, the packets
// still go out, and each one sent that way is counted.
TEST_F(PktHandlerForPeerTest, FlowsBeyondTheLimitShareTheirShardsFlow) {
  StartPeerTask(kPeer);
  constexpr int kRound = 4000;
  int fed = 0;
  while (fed < static_cast<int>(kMaxFlows) + 2000) {
    ASSERT_NO_FATAL_FAILURE(FeedFlows(fed + 1, kRound));
    fed += kRound;
    drained_ += Held().first;
    DrainFlows();
  }
  EXPECT_EQ(plane_->Drops.Get(DropReason::kMemoryBound), 0u);
  const size_t flows = Held().second;
  EXPECT_LE(flows, kMaxFlows + kFlowShards);
  EXPECT_GE(flows, kMaxFlows);
  EXPECT_GE(plane_->Drops.Get(DropReason::kFlowLimit), static_cast<uint64_t>(fed) - flows);
  EXPECT_EQ(drained_, static_cast<uint64_t>(fed));
}

TEST_F(PktHandlerForPeerTest, RelayedLinkPassesABurstThenTheRateAndRefillsOnReentry) {
  SetLinkStatus(kPeer, kLinkRelay);
  StartPeerTask(kPeer);
  const base::Bytes probe = Numbered(0);

  Enqueue(Burst(0, 100));  // 125000 bytes: the full bucket
  AwaitFlow(probe, 100);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the burst waited";

  // Then 125000 B/s: one 1250-byte packet every 10 ms.
  Enqueue(Burst(100, 20));
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(clock_.AwaitTimers(1, seconds(5)));
    clock_.Advance(milliseconds(9));
    EXPECT_EQ(FlowCount(probe), 99u + static_cast<size_t>(i)) << "passed early";
    clock_.Advance(milliseconds(1));
    AwaitFlow(probe, 100 + static_cast<size_t>(i));
  }

  // relay -> direct -> relay: the bucket is full again.
  SetLinkStatus(kPeer, kLinkDirect);
  Enqueue(Burst(120, 1));
  AwaitFlow(probe, 121);
  SetLinkStatus(kPeer, kLinkRelay);
  Enqueue(Burst(121, 100));
  AwaitFlow(probe, 221);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(plane_->Drops.Total(), 0u);
}

TEST_F(PktHandlerForPeerTest, PacketLargerThanTheBucketIsDropped) {
  plane_->RelayRateLimit = 1000;
  SetLinkStatus(kPeer, kLinkRelay);
  StartPeerTask(kPeer);
  Enqueue({Numbered(1, 1001), Numbered(2, 1000)});
  AwaitFlow(Numbered(2, 1000), 1);
  EXPECT_EQ(plane_->Drops.Get(DropReason::kLimiter), 1u);
}

TEST_F(PktHandlerForPeerTest, OfflineLinkDropsItsPacketsAndClosesItsStream) {
  auto stream =
      std::make_shared<testing::PeerStream>(p2p::peer::testing::NewNodeKey().id, base::Bytes{});
  {
    std::unique_lock lock(plane_->ActiveStreamsMux);
    plane_->ActiveStreams[kPeer] = stream;
  }
  SetLinkStatus(kPeer, kLinkOffline);
  StartPeerTask(kPeer);
  Enqueue(Burst(0, 3));
  ASSERT_TRUE(Eventually([&] { return plane_->Drops.Get(DropReason::kOffline) == 3; }));
  EXPECT_GE(stream->Closes(), 1);
  std::shared_lock lock(plane_->ActiveStreamsMux);
  EXPECT_FALSE(plane_->ActiveStreams.contains(kPeer));
  EXPECT_EQ(plane_->PacketPool.Returns(), 3u);
}

TEST_F(PktHandlerForPeerTest, FullFlowQueueLosesItsTwoOldestAndKeepsTheNewPacketLast) {
  StartPeerTask(kPeer);  // no link record: not limited
  const base::Bytes probe = Numbered(0);
  Enqueue(Burst(0, static_cast<int>(kFlowQueueSlots)));
  AwaitFlow(probe, kFlowQueueSlots);
  Enqueue(Burst(static_cast<int>(kFlowQueueSlots), 1));
  ASSERT_TRUE(Eventually([&] { return plane_->Drops.Get(DropReason::kRingOverflow) == 2; }));

  auto flow = FlowOf(probe);
  std::vector<int> numbers;
  {
    std::unique_lock lock(flow->mu);
    EXPECT_EQ(flow->lastActive, clock_.Now());
    while (PktPtr pkt = flow->take()) numbers.push_back(NumberOf(pkt->Packet));
  }
  ASSERT_EQ(numbers.size(), kFlowQueueSlots - 1);
  EXPECT_EQ(numbers.front(), 2);
  EXPECT_EQ(numbers.back(), static_cast<int>(kFlowQueueSlots));
  EXPECT_EQ(plane_->PacketPool.Returns(), kFlowQueueSlots + 1);
  EXPECT_EQ(plane_->PacketPool.DoubleReturns(), 0u);
  AwaitReportedTx(static_cast<int64_t>(kFlowQueueSlots + 1) * kPacket);  // the lost ones too
}

TEST_F(PktHandlerForPeerTest, ClosedNotificationEndsTheTaskAndReleasesWhatItsQueueHeld) {
  StartPeerTask(kPeer);
  Enqueue(Burst(0, 5), /*wake=*/false);
  {
    std::shared_lock lock(plane_->PktHandlerChansMux);
    plane_->PktHandlerChans.at(kPeer)->Close();
  }
  ASSERT_TRUE(Eventually([&] { return plane_->Drops.Get(DropReason::kNoPacketTask) == 5; }));
  EXPECT_EQ(plane_->PacketPool.Returns(), 5u);
  EXPECT_EQ(FlowCount(Numbered(0)), 0u);
  AwaitReportedTx(5 * kPacket);  // routed before the task ended
  plane_->Cancel();
  plane_->WG.Wait();  // the task has left the wait group
}

TEST_F(PktHandlerForPeerTest, CleanupRemovesOnlyEmptyFlowsIdleOverTenSeconds) {
  const base::Time now = clock_.Now();
  struct Case {
    const char* name;
    base::Duration idle;
    bool holds_packet;
    bool kept;
  };
  const Case cases[] = {
      {"empty, idle 10.5 s", milliseconds(10500), false, false},
      {"empty, idle exactly 10 s", seconds(10), false, true},
      {"holding a packet, idle an hour", std::chrono::hours(1), true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto flow = std::make_shared<flowQueue>();
    flow->lastActive = now - cases[i].idle;
    if (cases[i].holds_packet) {
      PktPtr pkt = plane_->PktDataPool->Get();
      (void)flow->push(std::move(pkt));
    }
    plane_->FlowShards[i].m[static_cast<uint32_t>(i)] = flow;
  }
  plane_->CleanupIdleFlows(now);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(plane_->FlowShards[i].m.contains(static_cast<uint32_t>(i)), cases[i].kept);
  }
}

// The reader, four packet tasks, the cleanup and rule changes all at once: the accounting must
// balance (every packet is in a flow or counted as dropped) and the race detector stay quiet.
TEST_F(PktHandlerForPeerTest, ReaderTasksCleanupAndRuleChangesRunTogether) {
  const std::vector<std::string> peers = {"peer0", "peer1", "peer2", "peer3"};
  for (size_t i = 0; i < peers.size(); ++i) {
    AddNeighbour(peers[i], {fmt::format("10.99.1.{}", i)});
    StartPeerTask(peers[i]);
  }
  StartReader();
  plane_->Go("cleanup", [this](const base::Context& ctx) { plane_->fairScheduleCleanup(ctx); });
  constexpr int kPackets = 4000;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(device_->Feed(Ipv4Packet(
        {.dst = fmt::format("10.99.1.{}", i % 4), .src_port = static_cast<uint16_t>(i % 16)})));
    if (i % 100 == 0) {
      cfg::ForwardingRule rule{.DstPort = "9", .Priority = std::to_string(i), .NextHop = "x"};
      ASSERT_TRUE(plane_->AddForwardingRule(rule).has_value());
      ASSERT_TRUE(plane_->RemoveForwardingRule(rule).has_value());
      clock_.Advance(seconds(6));
    }
  }
  auto accounted = [&] {
    uint64_t in_flows = 0;
    for (flowShard& shard : plane_->FlowShards) {
      std::shared_lock lock(shard.mu);
      for (const auto& [h, flow] : shard.m) {
        std::shared_lock flow_lock(flow->mu);
        in_flows += flow->count();
      }
    }
    return in_flows + plane_->Drops.Total();
  };
  EXPECT_TRUE(Eventually([&] { return accounted() == kPackets; }))
      << accounted() << " of " << kPackets;
}

}  // namespace
}  // namespace zerla::forwarding
