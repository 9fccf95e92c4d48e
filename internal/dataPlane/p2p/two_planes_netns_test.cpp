// Two data planes in one process, each on its own node from CreateNode and its own in-memory
// device, talking QUIC over the loopback of a namespace the test makes. Neighbours come and go
// through the plane's own join and leave; the link checker is not running, so the tests set the
// link state it would find.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/senders.h"
#include "internal/dataPlane/forwarding/testing/netns_plane.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/testing/netns_node.h"
#include "internal/dataPlane/p2p/testing/two_planes.h"
#include "internal/dataPlane/tool/conns.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "p2p-stack/p2p/protocol/holepunch/testing/recording.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;
using forwarding::DropReason;
using testing::Packets;
using testing::TwoPlanes;

constexpr int kPorts[2] = {TwoPlanes::kPorts[0], TwoPlanes::kPorts[1]};
constexpr int64_t kTunMTU = TwoPlanes::kTunMTU;
constexpr base::Duration kWatchdog = TwoPlanes::kWatchdog;

std::string DirectAddr(int i) { return TwoPlanes::DirectAddr(i); }

// Packets in the plane's flows, waiting for a scheduler round.
size_t InFlows(forwarding::DataPlane& plane) {
  size_t n = 0;
  for (auto& shard : plane.FlowShards) {
    std::shared_lock lock(shard.mu);
    for (auto& [hash, queue] : shard.m) {
      std::unique_lock queue_lock(queue->mu);
      n += queue->count();
    }
  }
  return n;
}

class TwoPlanesNetnsTest : public forwarding::testing::PlaneTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespace";
    PlaneTest::SetUp();
    two_ = std::make_unique<TwoPlanes>();
  }

  void TearDown() override {
    if (two_) two_->Close({relay_host_});
    relay_.reset();
    two_.reset();
    PlaneTest::TearDown();
  }

  void In(const std::function<void()>& fn) { ASSERT_TRUE(two_->In(fn).has_value()); }

  // Both planes on the real clock, in `mode`, each on its node and joined to the other.
  void MakePlanes(std::string_view mode) {
    auto made = two_->Make(mode);
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  [[nodiscard]] forwarding::DataPlane& Plane(int i) { return two_->Plane(i); }
  [[nodiscard]] cfg::PeerCfg Neighbour(int i) const { return two_->Neighbour(i); }
  [[nodiscard]] std::string Id(int i) const { return two_->Id(i); }

  void Leave() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Plane(i).RemoveJoinedPeer(Neighbour(1 - i)).has_value());
    }
  }

  void Connect(int from, const std::string& addr, base::Context ctx = base::Background()) {
    auto done = two_->Connect(from, addr, ctx);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  void SetLinks(std::string_view status) { two_->SetLinks(status); }
  void StartReader(int i) { two_->StartReader(i); }
  void StartScheduler(int i) { two_->StartScheduler(i); }

  void Feed(int i, const std::vector<base::Bytes>& packets) {
    for (const auto& packet : packets) ASSERT_TRUE(two_->Memory(i).Feed(packet));
  }

  // The next `n` packets written to plane i's device, fewer when they stop coming.
  std::vector<base::Bytes> Arrived(int i, size_t n) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    std::vector<base::Bytes> got;
    while (got.size() < n) {
      auto packet = two_->Memory(i).Written().Pop(ctx);
      if (!packet) break;
      got.push_back(std::move(*packet));
    }
    return got;
  }

  // Feeds `packets` to plane `from` and expects each at the other plane's device.
  void Deliver(int from, const std::vector<base::Bytes>& packets) {
    ASSERT_NO_FATAL_FAILURE(Feed(from, packets));
    EXPECT_THAT(Arrived(1 - from, packets.size()), ::testing::UnorderedElementsAreArray(packets));
  }

  [[nodiscard]] bool HasStream(int i) {
    std::shared_lock lock(Plane(i).ActiveStreamsMux);
    return Plane(i).ActiveStreams.contains(Id(1 - i));
  }
  [[nodiscard]] std::shared_ptr<::p2p::network::DatagramCapableConn> FiledConn(int i) {
    std::shared_lock lock(Plane(i).ActiveConnsMux);
    auto it = Plane(i).ActiveConns.find(Id(1 - i));
    return it == Plane(i).ActiveConns.end() ? nullptr : it->second;
  }

  std::unique_ptr<TwoPlanes> two_;
  std::shared_ptr<::p2p::host::Host> relay_host_;
  std::unique_ptr<::p2p::circuitv2::testing::RelayNode> relay_;
};

TEST_F(TwoPlanesNetnsTest, HighThroughputSendsBatchesOfFramesOnTheStream) {
  ASSERT_NO_FATAL_FAILURE(MakePlanes(cfg::kHighThroughput));
  ASSERT_NO_FATAL_FAILURE(Connect(1, DirectAddr(0)));
  SetLinks(forwarding::kLinkDirect);
  auto& sender = Plane(0);

  // The sender's stream to its neighbour, filed as the sender files the streams it opens, so
  // that every write of the batches is counted (a wrapper that delays nothing).
  std::shared_ptr<::p2p::holepunch::testing::DelayingStream> counted;
  ASSERT_NO_FATAL_FAILURE(In([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    auto opened = sender.Host->NewStream(ctx, ::p2p::peer::Decode(Id(1)).value(),
                                         {std::string(forwarding::kDataplaneProtocol)});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    counted = std::make_shared<::p2p::holepunch::testing::DelayingStream>(*opened,
                                                                          base::Duration::zero());
  }));
  const auto filed = [&] {
    std::shared_lock lock(sender.ActiveStreamsMux);
    auto it = sender.ActiveStreams.find(Id(1));
    return it == sender.ActiveStreams.end() ? nullptr : it->second;
  };
  {
    std::unique_lock lock(sender.ActiveStreamsMux);
    sender.ActiveStreams[Id(1)] = counted;
  }

  // 40 flows queued before the scheduler's first round, which therefore takes all of them: all
  // 40 arrive, and the stream, still the one filed, took one write.
  StartReader(0);
  const std::vector<base::Bytes> small = Packets(0, 40, 64);
  ASSERT_NO_FATAL_FAILURE(Feed(0, small));
  ASSERT_TRUE(Eventually([&] { return InFlows(sender) == small.size(); }))
      << InFlows(sender) << " of " << small.size() << " packets in flows";
  StartScheduler(0);
  EXPECT_THAT(Arrived(1, small.size()), ::testing::UnorderedElementsAreArray(small));
  EXPECT_EQ(counted->Writes().size(), 1u) << "the round's batch took more than one write";
  EXPECT_EQ(filed(), counted);

  // The neighbour is idle again: a lone packet waits as the pending batch for its flush.
  ASSERT_NO_FATAL_FAILURE(Deliver(0, Packets(0, 1, 100)));
  EXPECT_EQ(counted->Writes().size(), 2u);

  // Frames of the full TUN MTU overflow any batch buffer sized for 16 of them.
  ASSERT_NO_FATAL_FAILURE(Deliver(0, Packets(0, 40, kTunMTU)));
  EXPECT_EQ(sender.Drops.Get(DropReason::kStreamOpen), 0u);
  EXPECT_EQ(filed(), counted);

  // After the leave the neighbour is no next hop any more.
  ASSERT_NO_FATAL_FAILURE(Leave());
  ASSERT_NO_FATAL_FAILURE(Feed(0, Packets(0, 1, 100)));
  EXPECT_TRUE(Eventually([&] { return sender.Drops.Get(DropReason::kNoNextHop) == 1; }));
}

TEST_F(TwoPlanesNetnsTest, LowLatencySendsDatagramsAndWhatExceedsThemOnTheStream) {
  ASSERT_NO_FATAL_FAILURE(MakePlanes(cfg::kLowLatency));
  ASSERT_NO_FATAL_FAILURE(Connect(1, DirectAddr(0)));
  SetLinks(forwarding::kLinkDirect);
  auto& sender = Plane(0);
  StartReader(0);
  StartScheduler(0);

  ASSERT_NO_FATAL_FAILURE(Deliver(0, Packets(0, 3, 64)));
  EXPECT_NE(FiledConn(0), nullptr) << "no datagram went out";
  EXPECT_FALSE(HasStream(0)) << "a packet went on the stream";
  EXPECT_EQ(sender.Drops.Get(DropReason::kDatagramFallback), 0u);

  // SendDatagram refuses only above the connection's real limit, which path MTU discovery
  // lifts on loopback to 1404 bytes: a 1400-byte packet soon goes as a datagram, a 1450-byte one
  // on the stream.
  const std::vector<base::Bytes> below = Packets(0, 1, 1400);
  ASSERT_TRUE(Eventually([&] {
    const uint64_t fallbacks = sender.Drops.Get(DropReason::kDatagramFallback);
    Deliver(0, below);
    return sender.Drops.Get(DropReason::kDatagramFallback) == fallbacks;
  })) << "no 1400-byte datagram after "
      << sender.Drops.Get(DropReason::kDatagramFallback) << " fallbacks";
  const uint64_t fallbacks = sender.Drops.Get(DropReason::kDatagramFallback);
  ASSERT_NO_FATAL_FAILURE(Deliver(0, Packets(0, 1, 1450)));
  EXPECT_EQ(sender.Drops.Get(DropReason::kDatagramFallback), fallbacks + 1);
  EXPECT_TRUE(HasStream(0));

  // The leave stops each plane's datagram receiver of its neighbour.
  logger::testing::ScopedCapture logs;
  ASSERT_NO_FATAL_FAILURE(Leave());
  EXPECT_TRUE(Eventually([&] {
    return logs.Count({"fn=datagram_handler", "Exiting datagram handler for peer"}) == 2;
  }));
}

// Drops UDP between the two planes' ports inside the namespace, so that they meet only through
// the relay; the relay's port stays open.
void BlockDirect(base::testing::NetnsFixture& netns, const std::string& ns) {
  std::vector<std::vector<std::string>> commands = {
      {"add", "table", "inet", "zt"},
      {"add", "chain", "inet", "zt", "out", "{ type filter hook output priority 0 ; }"},
  };
  for (int i = 0; i < 2; ++i) {
    commands.push_back({"add", "rule", "inet", "zt", "out", "udp", "sport",
                        std::to_string(kPorts[i]), "udp", "dport", std::to_string(kPorts[1 - i]),
                        "drop"});
  }
  for (auto& args : commands) {
    args.insert(args.begin(), "nft");
    auto done = netns.Exec(ns, args);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
}

TEST_F(TwoPlanesNetnsTest, LowLatencyBesideARelayedConnection) {
  ASSERT_NO_FATAL_FAILURE(MakePlanes(cfg::kLowLatency));
  auto relay = testing::NewNetnsNode(two_->Netns(), two_->Ns(), "/ip4/127.0.0.1/udp/4001/quic-v1");
  ASSERT_TRUE(relay.has_value()) << relay.error();
  relay_host_ = relay->host;
  relay_ = std::make_unique<::p2p::circuitv2::testing::RelayNode>(relay_host_, relay->key);
  const std::string relay_text =
      "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + relay_host_->ID().String();
  ASSERT_NO_FATAL_FAILURE(BlockDirect(two_->Netns(), two_->Ns()));

  // Plane 0 reserves on the relay; plane 1 reaches it only through the circuit.
  base::Result<::p2p::client::Reservation> reserved = std::unexpected(base::Error("not run"));
  ASSERT_NO_FATAL_FAILURE(In([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    reserved = ::p2p::client::Reserve(
        ctx, *Plane(0).Host, forwarding::testing::PeerAt(relay_host_->ID().String(), relay_text));
  }));
  ASSERT_TRUE(reserved.has_value()) << reserved.error();
  ASSERT_NO_FATAL_FAILURE(Connect(1, relay_text + "/p2p-circuit"));
  const auto to_0 = [&] {
    return Plane(1).Host->Network()->ConnsToPeer(::p2p::peer::Decode(Id(0)).value());
  };
  ASSERT_FALSE(to_0().empty());
  ASSERT_TRUE(std::ranges::all_of(to_0(), [](const auto& c) { return tool::IsRelayConn(*c); }));
  SetLinks(forwarding::kLinkRelay);
  auto& sender = Plane(1);
  StartReader(1);
  StartScheduler(1);

  // A relayed connection carries no datagrams: every packet takes the stream.
  const std::vector<base::Bytes> relayed = Packets(1, 3, 64);
  ASSERT_NO_FATAL_FAILURE(Deliver(1, relayed));
  EXPECT_EQ(sender.Drops.Get(DropReason::kDatagramFallback), relayed.size());
  EXPECT_EQ(sender.Drops.Get(DropReason::kNoConnection), 0u);
  EXPECT_EQ(FiledConn(1), nullptr);

  // A direct connection beside the relayed one: the receiver reads its datagrams although the
  // relayed connection is still there. The sender is given it as the connection its datagrams
  // last went on, since which of the two comes first is the network's choice.
  ASSERT_TRUE(two_->Netns().Exec(two_->Ns(), {"nft", "delete", "table", "inet", "zt"}).has_value());
  ASSERT_NO_FATAL_FAILURE(
      Connect(1, DirectAddr(0), ::p2p::network::WithForceDirectDial(base::Background(), "test")));
  std::shared_ptr<::p2p::network::DatagramCapableConn> direct;
  for (const auto& conn : to_0()) {
    if (!tool::IsRelayConn(*conn)) direct = ::p2p::network::AsDatagramCapable(conn);
  }
  ASSERT_NE(direct, nullptr) << "no direct connection";
  ASSERT_EQ(to_0().size(), 2u);
  {
    std::unique_lock lock(sender.ActiveConnsMux);
    sender.ActiveConns[Id(0)] = direct;
  }
  SetLinks(forwarding::kLinkDirect);
  ASSERT_NO_FATAL_FAILURE(Deliver(1, Packets(1, 3, 80)));
  EXPECT_EQ(sender.Drops.Get(DropReason::kDatagramFallback), relayed.size())
      << "a datagram went on the stream";
  EXPECT_EQ(FiledConn(1), direct);
  ASSERT_NO_FATAL_FAILURE(Leave());
}

}  // namespace
}  // namespace zerla::p2p
