#include "internal/dataPlane/forwarding/neighbours.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "base/testing/eventually.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/testing/join_test.h"
#include "internal/dataPlane/forwarding/testing/peer_stream.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(NeighbourTextsTest, SubnetsAreNetworksOnlyAndTheTunnelAddressDropsItsPrefix) {
  struct Case {
    const char* lan;
    std::vector<std::string> subnets;
  };
  const Case cases[] = {
      {"192.168.1.0/24,10.0.0.1/24", {"192.168.1.0/24"}},
      {"10.2.0.0/16, 192.168.7.0/24", {"10.2.0.0/16", "192.168.7.0/24"}},
      {"10.0.0.128/25,192.168.1.1/24", {}},
      {"192.168.1.0/240", {}},  // three prefix digits: no word boundary after two
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    EXPECT_EQ(LanSubnets(c.lan), c.subnets);
  }
  EXPECT_EQ(TunnelAddress("10.1.1.2/24"), "10.1.1.2");
  // Without a slash find gives npos, and substr then returns the whole text.
  EXPECT_EQ(TunnelAddress("10.1.1.2"), "10.1.1.2");
  EXPECT_EQ(TunnelAddress(""), "");
}

class NeighbourTest : public testing::JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    std::filesystem::create_directories(tmp_.Join("proc/sys/net/ipv4"));
    // The temporary stream closes at the end of the statement, so the file holds 0 before a join
    // can touch it.
    std::ofstream(forward_path_) << "0\n";
  }
  [[nodiscard]] std::string Forwarding() const {
    std::ifstream in(forward_path_);
    std::string value;
    in >> value;
    return value;
  }
  // Looks for the wake-up entry, which the join files and the leave erases; it does not tell
  // whether the task itself still runs.
  [[nodiscard]] bool HasTask(const std::string& peer) const {
    std::shared_lock lock(plane_->PktHandlerChansMux);
    return plane_->PktHandlerChans.contains(peer);
  }
  // Puts `n` packets into the neighbour's queue, as the TUN reader does before a wake-up.
  void Queue(const std::string& peer, int n) {
    std::shared_ptr<flowQueue> queue = plane_->NeighbourQueue(peer);
    std::unique_lock lock(queue->mu);
    for (int i = 0; i < n; ++i) {
      PktPtr pkt = plane_->PktDataPool->Get();
      pkt->BufPtr = plane_->PacketPool.Get();
      // A failed ASSERT returns from this helper only, and the calling test goes on.
      ASSERT_EQ(queue->push(std::move(pkt)), nullptr);
    }
  }

  // Base class members are built before this one, so tmp_ is ready for the initializer.
  const std::string forward_path_ = tmp_.Join("proc/sys/net/ipv4/ip_forward");
};

TEST_F(NeighbourTest, JoinFilesTheAddressAndSubnetsAndForwardsOnlyForSubnets) {
  struct Case {
    const char* ip_addr;
    const char* lan;
    std::vector<std::string> subnets;
    const char* forwarding;
  };
  const Case cases[] = {
      {"10.1.1.2/24", "192.168.1.0/24,10.0.0.1/24", {"192.168.1.0/24"}, "1"},
      {"10.1.1.3", "", {}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip_addr);
    // The plane and the file serve both cases; without this reset the 1 left by the first join
    // would fail the case that has no subnets.
    std::ofstream(forward_path_) << "0\n";
    cfg::PeerCfg peer = Neighbour(c.ip_addr, c.lan);
    auto joined = plane_->NewJoinedPeer(peer);
    ASSERT_TRUE(joined.has_value()) << joined.error().Message();
    EXPECT_EQ(*joined, c.subnets);
    EXPECT_EQ(Forwarding(), c.forwarding);

    const std::string tunnel = TunnelAddress(c.ip_addr);
    EXPECT_EQ(plane_->RevLookup.Load(peer.Id), tunnel);
    // The join files the decoded identity's own text here but peer.Id in the next-hop table, so
    // both checks hold only for an id already in its String() form.
    EXPECT_EQ(plane_->PeerTable.Load(tunnel), peer.Id);
    NextHopTable::Map hops = plane_->PktHdlPeerTable.Snapshot();
    // The snapshot is a copy, and a missing key reads as an empty value, which fails the
    // comparison.
    EXPECT_EQ(hops[tunnel], peer.Id);
    for (const std::string& subnet : c.subnets) {
      EXPECT_EQ(plane_->PeerTable.Load(subnet), peer.Id);
      EXPECT_EQ(hops[subnet], peer.Id);
    }
    // A host address in the LAN text must not become a route key.
    EXPECT_FALSE(hops.contains("10.0.0.1/24"));
    auto record = plane_->LinkStatus.Load(peer.Id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Status, "offline");
    EXPECT_TRUE(plane_->HolePunchStages.Load(peer.Id).has_value());
    EXPECT_TRUE(HasTask(peer.Id));
  }
}

// In "low_latency" the join starts a receiver that reads the neighbour's datagram connection
// every second; in "high_throughput" none runs and no cancel function is filed.
TEST_F(NeighbourTest, OnlyLowLatencyJoinsStartADatagramReceiver) {
  for (std::string_view mode : {cfg::kHighThroughput, cfg::kLowLatency}) {
    SCOPED_TRACE(mode);
    // Set before the join, which reads the mode once to decide whether to start the receiver.
    plane_->TunnelMode = std::string(mode);
    cfg::PeerCfg peer = Neighbour();
    // The connection is shared by both passes, so reads are compared with a count taken before
    // each join.
    const int reads_before = conn_->Receives();
    ASSERT_TRUE(plane_->NewJoinedPeer(peer).has_value());
    const bool low_latency = mode == cfg::kLowLatency;
    EXPECT_EQ(plane_->DatagramPeerCancelTable.Load(peer.Id).has_value(), low_latency);
    if (low_latency) {
      // The receiver arms its tick on its own task; moving the clock before that would leave the
      // tick a full second away and the read would not come.
      ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5))) << "the receiver's tick";
    }
    // The count is exact, so it also shows that the join's SetDisableLinkTimer call armed no timer
    // for this neighbour.
    EXPECT_EQ(clock_.PendingTimers(), low_latency ? 1u : 0u);
    clock_.Advance(base::seconds(1));
    if (low_latency) {
      EXPECT_TRUE(base::testing::Eventually([&] { return conn_->Receives() > reads_before; }));
    } else {
      EXPECT_EQ(conn_->Receives(), reads_before);
    }
    ASSERT_TRUE(plane_->RemoveJoinedPeer(peer).has_value());
    EXPECT_TRUE(TasksEnded());
  }
}

// The leave ends the packet task and the receiver, gives every queued buffer back, closes the
// stream and datagram connection, and closes the neighbour's connections only when a stream to
// it was open.
TEST_F(NeighbourTest, LeaveUndoesTheJoinAndClosesWhatWasOpen) {
  // Low latency makes the join start a datagram receiver too, so the leave has both tasks to end.
  plane_->TunnelMode = std::string(cfg::kLowLatency);
  for (bool with_stream : {true, false}) {
    SCOPED_TRACE(with_stream ? "with a stream" : "without a stream");
    cfg::PeerCfg peer = Neighbour("10.1.1.2/24", "192.168.1.0/24");
    // A new capture for each pass, so the wait below cannot be satisfied by the previous pass's
    // log line.
    logger::testing::ScopedCapture logs;
    ASSERT_TRUE(plane_->NewJoinedPeer(peer).has_value());
    // The packet task makes the queue when it begins: a leave before that finds none to delete.
    ASSERT_TRUE(base::testing::Eventually([&] {
      return logs.Text().find("starting packet handler for peer: " + ShortPeer(peer.Id)) !=
             std::string::npos;
    }));
    // Nothing wakes the task for these three packets, so they stay for DeleteQueue to release
    // unless the task is still on its first pass.
    Queue(peer.Id, 3);
    auto stream = std::make_shared<testing::PeerStream>(*p2p::peer::Decode(peer.Id), base::Bytes{});
    // The ActiveStreams entry is what the leave looks at to decide whether to close the
    // neighbour's connections.
    if (with_stream) {
      std::unique_lock lock(plane_->ActiveStreamsMux);
      plane_->ActiveStreams[peer.Id] = stream;
    }
    {
      std::unique_lock lock(plane_->ActiveConnsMux);
      // Filed in both passes, because the leave closes the datagram connection whether or not a
      // stream was open.
      plane_->ActiveConns[peer.Id] = conn_;
    }
    const int closed_peers = net_->ClosedPeers();
    const int conn_closes = conn_->Closes();

    ASSERT_TRUE(plane_->RemoveJoinedPeer(peer).has_value());
    // Checked before waiting for the tasks: DeleteQueue releases the packets on the calling
    // thread, so gets and returns must already match.
    EXPECT_EQ(plane_->PacketPool.Returns(), plane_->PacketPool.Gets()) << "by the leave itself";
    EXPECT_TRUE(TasksEnded()) << "a packet task or datagram receiver is still running";
    EXPECT_EQ(plane_->PacketPool.DoubleReturns(), 0u);
    EXPECT_EQ(stream->Closes(), with_stream ? 1 : 0);
    EXPECT_EQ(net_->ClosedPeers() - closed_peers, with_stream ? 1 : 0);
    EXPECT_EQ(conn_->Closes() - conn_closes, 1);
    EXPECT_TRUE(plane_->ActiveStreams.empty());
    EXPECT_TRUE(plane_->ActiveConns.empty());
    EXPECT_TRUE(plane_->PktHandlerQueue.empty());
    EXPECT_FALSE(HasTask(peer.Id));
    EXPECT_FALSE(plane_->DatagramPeerCancelTable.Load(peer.Id).has_value());
    EXPECT_FALSE(plane_->RevLookup.Load(peer.Id).has_value());
    EXPECT_FALSE(plane_->PeerTable.Load("10.1.1.2").has_value());
    EXPECT_FALSE(plane_->PeerTable.Load("192.168.1.0/24").has_value());
    // The tunnel address and the subnet were the only keys, so the table must be empty and not
    // merely lack one of them.
    EXPECT_THAT(plane_->PktHdlPeerTable.Snapshot(), IsEmpty());
    EXPECT_FALSE(plane_->LinkStatus.Load(peer.Id).has_value());
    EXPECT_FALSE(plane_->HolePunchStages.Load(peer.Id).has_value());
  }
}

// A second join without a leave leaves the first: its packet task ends, and so does the one
// packet task left after the final leave.
TEST_F(NeighbourTest, SecondJoinLeavesTheFirst) {
  cfg::PeerCfg peer = Neighbour("10.1.1.2/24", "192.168.1.0/24");
  ASSERT_TRUE(plane_->NewJoinedPeer(peer).has_value());
  // Same id with another address and no LAN. The second join must leave with the record kept in
  // joined_, since this one no longer names the old address or subnet.
  cfg::PeerCfg moved = peer;
  moved.IpAddr = "10.1.1.9/24";
  moved.LAN = "";
  ASSERT_TRUE(plane_->NewJoinedPeer(moved).has_value());
  EXPECT_FALSE(plane_->PeerTable.Load("10.1.1.2").has_value()) << "the first join's address";
  EXPECT_FALSE(plane_->PeerTable.Load("192.168.1.0/24").has_value());
  EXPECT_EQ(plane_->PeerTable.Load("10.1.1.9"), peer.Id);
  EXPECT_TRUE(HasTask(peer.Id));
  ASSERT_TRUE(plane_->RemoveJoinedPeer(moved).has_value());
  EXPECT_TRUE(TasksEnded()) << "the first join's packet task has no owner";
}

// The reader wakes a packet task only for a packet that finds the queue empty: packets that
// reached the queue before the task ran are taken without one.
TEST_F(NeighbourTest, NewPacketTaskTakesWhatItsQueueHeldBeforeIt) {
  cfg::PeerCfg peer = Neighbour("10.1.1.2/24", "");
  // Queued before the join, which gets this same queue from NeighbourQueue and raises the wake-up
  // itself; no later wake-up comes to help the task.
  Queue(peer.Id, 2);  // no flow key: each one taken is counted as a drop
  ASSERT_TRUE(plane_->NewJoinedPeer(peer).has_value());
  EXPECT_TRUE(
      base::testing::Eventually([&] { return plane_->Drops.Get(DropReason::kNoFlowKey) == 2; }));
  ASSERT_TRUE(plane_->RemoveJoinedPeer(peer).has_value());
}

TEST_F(NeighbourTest, UndecodablePeerIdFailsTheJoinAndLeavesNoEntry) {
  cfg::PeerCfg peer{.IpAddr = "10.1.1.2/24", .Id = "not-a-peer-id", .LAN = "192.168.1.0/24"};
  // Goes through the event entry point, so the failure is seen as an error reply.
  nlohmann::json reply = plane_->EventNewJoinedPeer(nlohmann::ordered_json(peer));
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("error joining new peer: "));
  // The reply must be longer than its prefix, so the decoding error's own text is in it.
  EXPECT_GT(reply["error"].get<std::string>().size(),
            std::string("error joining new peer: ").size());
  // The join files this entry before it decodes the id and has to take it back on failure; the
  // entries checked below are filed only after decoding succeeds.
  EXPECT_FALSE(plane_->RevLookup.Load(peer.Id).has_value());
  EXPECT_FALSE(plane_->PeerTable.Load("10.1.1.2").has_value());
  EXPECT_FALSE(plane_->LinkStatus.Load(peer.Id).has_value());
  EXPECT_FALSE(HasTask(peer.Id));
}

}  // namespace
}  // namespace zerla::forwarding
