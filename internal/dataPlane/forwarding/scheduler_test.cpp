#include "internal/dataPlane/forwarding/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/neighbour_sender.h"
#include "internal/dataPlane/forwarding/senders.h"
#include "internal/dataPlane/forwarding/testing/datagram_conn.h"
#include "internal/dataPlane/forwarding/testing/peer_stream.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/forwarding/testing/stream_host.h"
#include "internal/dataPlane/forwarding/tunnel_frame.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::forwarding {
namespace {

using testing::PeerStream;

class SchedulerTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    MakePlane();
    // Joined, as far as the sending tasks care: a neighbour's task starts only while it is.
    plane_->RevLookup.Store(peer_.String(), "10.99.0.2");
    stream_ = std::make_shared<PeerStream>(peer_, base::Bytes{});
    std::unique_lock lock(plane_->ActiveStreamsMux);
    plane_->ActiveStreams[peer_.String()] = stream_;
  }

  // The neighbours' sending tasks write on their own threads: waits until `done` holds.
  static void Await(const std::function<bool()>& done) {
    ASSERT_TRUE(base::testing::Eventually(done));
  }
  void AwaitAllReleased() {
    Await([&] { return plane_->PacketPool.Gets() == plane_->PacketPool.Returns(); });
  }

  // A packet of `size` bytes whose first byte is `tag`, for `peer`.
  PktPtr Packet(uint8_t tag, size_t size, const std::string& peer) {
    PktPtr pkt = plane_->PktDataPool->Get();
    pkt->BufPtr = plane_->PacketPool.Get();
    std::span<uint8_t> data = pkt->BufPtr.Data().first(size);
    std::ranges::fill(data, tag);
    pkt->PeerId = peer;
    pkt->Plen = static_cast<int>(size);
    pkt->Packet = data;
    return pkt;
  }
  PktPtr Packet(uint8_t tag, size_t size = 40) { return Packet(tag, size, peer_.String()); }

  void PutInFlow(uint32_t hash, PktPtr pkt) {
    flowShard& shard = plane_->FlowShards[hash & (kFlowShards - 1)];
    std::shared_ptr<flowQueue> flow;
    {
      std::unique_lock lock(shard.mu);
      auto& slot = shard.m[hash];
      if (!slot) slot = std::make_shared<flowQueue>();
      flow = slot;
    }
    std::unique_lock lock(flow->mu);
    ASSERT_EQ(flow->push(std::move(pkt)), nullptr);
  }

  // The packets' first bytes, frame by frame, of what `stream` was given.
  static std::vector<std::pair<uint8_t, size_t>> Frames(const PeerStream& stream) {
    p2p::network::testing::BytesStream in(stream.Written());
    TunnelFrameReader reader(in);
    std::vector<uint8_t> buf(0xFFFF);
    std::vector<std::pair<uint8_t, size_t>> out;
    while (auto frame = reader.Next(buf)) out.emplace_back(buf[0], frame->length);
    return out;
  }

  size_t Pending() {
    std::lock_guard lock(plane_->PktBatchesMux);
    auto it = plane_->PktBatches.find(peer_.String());
    return it == plane_->PktBatches.end() ? 0 : it->second.size();
  }

  void SendRound(std::vector<PktPtr> pkts) {
    PktList round;
    for (PktPtr& pkt : pkts) round.push_back(std::move(pkt));
    SendHighThroughputRound(*plane_, round, flushes_, plane_->Ctx);
    EXPECT_TRUE(round.empty());
  }

  p2p::peer::ID peer_ = p2p::peer::testing::NewNodeKey().id;
  std::shared_ptr<PeerStream> stream_;
  // A pool whose worker is never free: flushes wait until a test runs them.
  base::WorkerPool flushes_{{.workers = 0, .queue_capacity = 64}};
};

// A round takes one packet per flow, shard after shard; a flow with many packets waits for the
// next rounds.
TEST_F(SchedulerTest, RoundTakesOnePacketPerFlow) {
  for (uint8_t i = 0; i < 3; ++i) PutInFlow(1, Packet(10 + i));
  PutInFlow(2, Packet(20));
  PutInFlow(9, Packet(30));  // shard 1 again, after flow 1
  std::vector<std::vector<uint8_t>> rounds;
  for (int r = 0; r < 4; ++r) {
    PktList round;
    TakeRound(*plane_, round);
    std::vector<uint8_t> tags;
    for (const PktPtr& pkt : round) tags.push_back(pkt->Packet[0]);
    std::ranges::sort(tags);
    rounds.push_back(tags);
  }
  EXPECT_EQ(rounds, (std::vector<std::vector<uint8_t>>{{10, 20, 30}, {11}, {12}, {}}));
}

TEST_F(SchedulerTest, SinglePacketWaitsForItsFlush) {
  SendRound({});
  std::vector<PktPtr> one;
  one.push_back(Packet(1));
  SendRound(std::move(one));
  EXPECT_EQ(stream_->Writes(), 0);
  EXPECT_EQ(Pending(), 1u);
  // A packet of the next round joins the pending batch rather than going alone.
  std::vector<PktPtr> next;
  next.push_back(Packet(2));
  SendRound(std::move(next));
  EXPECT_EQ(Pending(), 2u);

  FlushPendingBatch(*plane_, peer_.String(), plane_->Ctx);
  EXPECT_EQ(Pending(), 0u);
  Await([&] { return stream_->Writes() == 1; });
  EXPECT_EQ(Frames(*stream_), (std::vector<std::pair<uint8_t, size_t>>{{1, 40}, {2, 40}}));
  // A second flush for the same neighbour finds nothing.
  FlushPendingBatch(*plane_, peer_.String(), plane_->Ctx);
  AwaitAllReleased();
  EXPECT_EQ(stream_->Writes(), 1);
}

TEST_F(SchedulerTest, PendingBatchGoesOnceItHoldsBatchSize) {
  std::vector<PktPtr> one;
  one.push_back(Packet(0));
  SendRound(std::move(one));
  std::vector<PktPtr> more;
  for (uint8_t i = 1; i < 20; ++i) more.push_back(Packet(i));
  SendRound(std::move(more));
  EXPECT_EQ(Pending(), 0u);
  // One write of all 20: a batch sent this way may hold more than BatchSize packets.
  AwaitAllReleased();
  EXPECT_EQ(stream_->Writes(), 1);
  std::vector<std::pair<uint8_t, size_t>> frames = Frames(*stream_);
  ASSERT_EQ(frames.size(), 20u);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(frames[i].first, i);
}

// Many flows of one neighbour in one round: one write of every frame, in round order, also when
// the batch is larger than the pool's batch buffers.
TEST_F(SchedulerTest, GroupGoesAsOneWriteOfEveryFrame) {
  for (size_t size : {size_t{40}, static_cast<size_t>(plane_->TunMTU)}) {
    SCOPED_TRACE(size);
    stream_ = std::make_shared<PeerStream>(peer_, base::Bytes{});
    {
      std::unique_lock lock(plane_->ActiveStreamsMux);
      plane_->ActiveStreams[peer_.String()] = stream_;
    }
    std::vector<PktPtr> pkts;
    for (uint8_t i = 0; i < 40; ++i) pkts.push_back(Packet(i, size));
    SendRound(std::move(pkts));
    AwaitAllReleased();
    EXPECT_EQ(stream_->Writes(), 1);
    std::vector<std::pair<uint8_t, size_t>> frames = Frames(*stream_);
    ASSERT_EQ(frames.size(), 40u);
    for (uint8_t i = 0; i < 40; ++i) EXPECT_EQ(frames[i], std::make_pair(i, size));
  }
}

// Without a node no stream can be opened: a failed write closes the filed stream and the batch
// is lost, counted; a peer ID that does not decode loses its batch too, and a neighbour that is
// not joined has no sending task to take its packets.
TEST_F(SchedulerTest, LostBatchesAreCounted) {
  stream_->FailWrites();
  std::vector<PktPtr> pkts;
  for (uint8_t i = 0; i < 3; ++i) pkts.push_back(Packet(i));
  SendRound(std::move(pkts));
  Await([&] { return plane_->Drops.Get(DropReason::kStreamOpen) == 3; });
  EXPECT_EQ(stream_->Closes(), 1);
  {
    std::shared_lock lock(plane_->ActiveStreamsMux);
    EXPECT_TRUE(plane_->ActiveStreams.empty());
  }

  plane_->RevLookup.Store("not-a-peer-id", "10.99.0.3");
  std::vector<PktPtr> bad;
  bad.push_back(Packet(1, 40, "not-a-peer-id"));
  bad.push_back(Packet(2, 40, "not-a-peer-id"));
  bad.push_back(Packet(3, 40, "12D3KooWnotJoined"));
  bad.push_back(Packet(4, 40, "12D3KooWnotJoined"));
  SendRound(std::move(bad));
  Await([&] { return plane_->Drops.Get(DropReason::kBadPeerId) == 2; });
  EXPECT_EQ(plane_->Drops.Get(DropReason::kNoPacketTask), 2u);
  AwaitAllReleased();
}

// A neighbour whose writes do not return holds up only its own sending task: the other
// neighbour's batches are written meanwhile, and what the stuck one's queue cannot take is
// dropped and counted, never waited for.
TEST_F(SchedulerTest, StuckNeighbourHoldsUpNoOther) {
  stream_->Stall();
  const p2p::peer::ID healthy = p2p::peer::testing::NewNodeKey().id;
  plane_->RevLookup.Store(healthy.String(), "10.99.0.3");
  auto other = std::make_shared<PeerStream>(healthy, base::Bytes{});
  {
    std::unique_lock lock(plane_->ActiveStreamsMux);
    plane_->ActiveStreams[healthy.String()] = other;
  }
  constexpr size_t kRounds = kSendQueueSlots + 100;
  for (size_t r = 0; r < kRounds; ++r) {
    std::vector<PktPtr> pkts;
    for (uint8_t i = 0; i < 2; ++i) {
      pkts.push_back(Packet(i));
      pkts.push_back(Packet(i, 40, healthy.String()));
    }
    SendRound(std::move(pkts));
  }
  Await([&] { return other->Writes() == static_cast<int>(kRounds); });
  EXPECT_EQ(Frames(*other).size(), 2 * kRounds);
  // A queue full behind the stuck write (which may not have taken its batch yet), the rest
  // refused.
  const uint64_t refused = plane_->Drops.Get(DropReason::kSendQueueFull) / 2;
  EXPECT_GE(refused, kRounds - kSendQueueSlots - 1);
  EXPECT_LE(refused, kRounds - kSendQueueSlots);
  EXPECT_EQ(stream_->Writes(), 0);
  stream_->Unstall();
  Await([&] { return stream_->Writes() == static_cast<int>(kRounds - refused); });
  AwaitAllReleased();
}

TEST_F(SchedulerTest, CancelledRoundIsReleasedUnsent) {
  std::vector<PktPtr> pkts;
  for (uint8_t i = 0; i < 3; ++i) pkts.push_back(Packet(i));
  PktList round;
  for (PktPtr& pkt : pkts) round.push_back(std::move(pkt));
  plane_->Cancel();
  SendHighThroughputRound(*plane_, round, flushes_, plane_->Ctx);
  EXPECT_TRUE(round.empty());
  EXPECT_EQ(stream_->Writes(), 0);
  EXPECT_EQ(plane_->PacketPool.Gets(), plane_->PacketPool.Returns());
}

// The scheduler task: a single packet to an idle neighbour goes out through its flush job.
TEST_F(SchedulerTest, SchedulerTaskSendsAParkedPacketByItsFlush) {
  PutInFlow(5, Packet(7));
  plane_->Go("scheduler",
             [this](const base::Context& ctx) { highThroughputFairSchedule(*plane_, ctx); });
  safeSend(plane_->FairScheduleChan);
  ASSERT_TRUE(base::testing::Eventually([&] { return stream_->Writes() == 1; }));
  EXPECT_EQ(Frames(*stream_), (std::vector<std::pair<uint8_t, size_t>>{{7, 40}}));
}

// Packets wake the scheduler only when they find their flow empty: a scheduler that starts finds
// what is left in the flows without a wake, and a packet behind another needs none either.
TEST_F(SchedulerTest, SchedulerStartsWithARoundAndTakesPacketsBehindOthers) {
  PutInFlow(5, Packet(7));
  PutInFlow(5, Packet(8));
  plane_->Go("scheduler",
             [this](const base::Context& ctx) { highThroughputFairSchedule(*plane_, ctx); });
  // One write or two, as the flush and the second round meet.
  ASSERT_TRUE(base::testing::Eventually([&] { return Frames(*stream_).size() == 2; }));
  EXPECT_EQ(Frames(*stream_), (std::vector<std::pair<uint8_t, size_t>>{{7, 40}, {8, 40}}));
}

// A failed write on the filed stream closes it and opens one new stream, asked for the data-plane
// protocol and allowed over a relay unless relays are disabled; the new one is kept. A stream
// that cannot be opened loses the batch, counted, and the next batch tries again.
TEST_F(SchedulerTest, FailedStreamIsReplacedOncePerBatch) {
  for (bool disable_relay : {false, true}) {
    SCOPED_TRACE(disable_relay);
    auto host = std::make_shared<testing::StreamHost>();
    plane_->Host = host;
    plane_->SecureOption.DisableRelayTransport = disable_relay;
    stream_ = std::make_shared<PeerStream>(peer_, base::Bytes{});
    stream_->FailWrites();
    {
      std::unique_lock lock(plane_->ActiveStreamsMux);
      plane_->ActiveStreams[peer_.String()] = stream_;
    }
    std::vector<PktPtr> pkts;
    for (uint8_t i = 0; i < 3; ++i) pkts.push_back(Packet(i));
    sendStreamBatchPkts(*plane_, peer_.String(), pkts);
    EXPECT_EQ(stream_->Closes(), 1);
    ASSERT_EQ(host->Streams().size(), 1u);
    std::shared_ptr<PeerStream> opened = host->Streams()[0];
    EXPECT_EQ(opened->Writes(), 1);
    EXPECT_EQ(Frames(*opened).size(), 3u);
    EXPECT_EQ(plane_->ActiveStreams.at(peer_.String()), opened);
    std::vector<testing::StreamHost::Open> opens = host->Opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].protos, p2p::protocol::IDs{std::string(kDataplaneProtocol)});
    EXPECT_EQ(opens[0].allow_limited, !disable_relay);
    if (!disable_relay) {
      EXPECT_EQ(opens[0].reason, kDataplaneProtocol);
    }

    // The kept stream carries the next batch without another open.
    sendStreamBatchPkts(*plane_, peer_.String(), pkts);
    EXPECT_EQ(opened->Writes(), 2);
    EXPECT_EQ(host->Opens().size(), 1u);
  }

  auto host = std::make_shared<testing::StreamHost>();
  host->fail_opens = true;
  plane_->Host = host;
  {
    std::unique_lock lock(plane_->ActiveStreamsMux);
    plane_->ActiveStreams.clear();
  }
  std::vector<PktPtr> pkts;
  pkts.push_back(Packet(1));
  uint64_t before = plane_->Drops.Get(DropReason::kStreamOpen);
  sendStreamBatchPkts(*plane_, peer_.String(), pkts);
  sendStreamBatchPkts(*plane_, peer_.String(), pkts);
  EXPECT_EQ(host->Opens().size(), 2u);
  EXPECT_EQ(plane_->Drops.Get(DropReason::kStreamOpen), before + 2);
  EXPECT_TRUE(plane_->ActiveStreams.empty());
}

// A datagram that fits goes on the first connection, which is then filed; one above the
// connection's limit falls back to the stream, counted, and leaves no connection filed.
TEST_F(SchedulerTest, DatagramsFallBackToTheStreamAboveTheLimit) {
  auto host = std::make_shared<testing::StreamHost>();
  auto net = std::make_shared<testing::ConnsNetwork>();
  auto conn = std::make_shared<testing::LimitedDatagramConn>(1200);
  net->SetConns({conn});
  host->net = net;
  plane_->Host = host;
  {
    std::unique_lock lock(plane_->ActiveStreamsMux);
    plane_->ActiveStreams.clear();
  }
  sendDatagramPkt(*plane_, Packet(1, 100));
  EXPECT_EQ(conn->Sent(), 1);
  EXPECT_EQ(plane_->ActiveConns.size(), 1u);
  sendDatagramPkt(*plane_, Packet(2, 100));
  EXPECT_EQ(conn->Sent(), 2);

  sendDatagramPkt(*plane_, Packet(3, 1250));
  EXPECT_EQ(conn->Sent(), 2);
  EXPECT_TRUE(plane_->ActiveConns.empty());
  EXPECT_EQ(plane_->Drops.Get(DropReason::kDatagramFallback), 1u);
  ASSERT_EQ(host->Streams().size(), 1u);
  EXPECT_EQ(Frames(*host->Streams()[0]), (std::vector<std::pair<uint8_t, size_t>>{{3, 1250}}));

  // No connection at all loses the packet, counted.
  net->SetConns({});
  sendDatagramPkt(*plane_, Packet(4, 100));
  EXPECT_EQ(plane_->Drops.Get(DropReason::kNoConnection), 1u);
}

// Flush jobs and full batches of rounds write one stream at once: every batch stays whole, so
// the frames read back in sequence per sender.
TEST_F(SchedulerTest, FlushesAndRoundsOnOneStreamNeverInterleave) {
  base::WorkerPool flushes({.workers = 2, .queue_capacity = 1024});
  constexpr int kRounds = 200;
  base::Task rounds([&](const base::Context&) {
    for (int r = 0; r < kRounds; ++r) {
      PktList round;
      size_t n = r % 2 == 0 ? 1 : 17;  // a parked packet, then a batch that completes it
      for (size_t i = 0; i < n; ++i) round.push_back(Packet(static_cast<uint8_t>(i % 251)));
      SendHighThroughputRound(*plane_, round, flushes, plane_->Ctx);
    }
  });
  base::Task flusher([&](const base::Context&) {
    for (int r = 0; r < kRounds; ++r) FlushPendingBatch(*plane_, peer_.String(), plane_->Ctx);
  });
  rounds.Join();
  flusher.Join();
  flushes.Close();
  FlushPendingBatch(*plane_, peer_.String(), plane_->Ctx);
  AwaitAllReleased();
  size_t frames = 0;
  for (const auto& [tag, length] : Frames(*stream_)) {
    EXPECT_EQ(length, 40u);
    ++frames;
  }
  EXPECT_EQ(frames, size_t{kRounds / 2} * 18);
}

}  // namespace
}  // namespace zerla::forwarding
