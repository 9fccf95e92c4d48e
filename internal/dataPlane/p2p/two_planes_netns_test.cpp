// Two data planes in one process, each on its own node from CreateNode and its own in-memory
// device, talking QUIC over the loopback of a namespace the test makes. Neighbours come and go
// through the plane's own join and leave; the link checker is not running, so the tests set the
// link state it would find.
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/senders.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/create_node.h"
#include "internal/dataPlane/p2p/testing/netns_node.h"
#include "internal/dataPlane/tool/conns.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "p2p-stack/p2p/protocol/holepunch/testing/recording.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;
using forwarding::DropReason;
using forwarding::testing::Ipv4Packet;

constexpr int kPorts[2] = {4101, 4102};
constexpr int64_t kTunMTU = 1500;
constexpr base::Duration kWatchdog = base::seconds(20);

std::string DirectAddr(int i) { return fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", kPorts[i]); }

::p2p::peer::AddrInfo Info(const std::string& id, const std::string& addr) {
  return {.ID = ::p2p::peer::Decode(id).value(),
          .Addrs = {::p2p::multiaddr::Multiaddr::Parse(addr).value()}};
}

// Packets from plane `from`'s tunnel address to the other's, one flow each (source ports
// 40000 on), `size` bytes long.
std::vector<base::Bytes> Packets(int from, int count, size_t size) {
  const std::string src = fmt::format("10.0.0.{}", from + 1);
  const std::string dst = fmt::format("10.0.0.{}", 2 - from);
  std::vector<base::Bytes> out;
  for (int k = 0; k < count; ++k) {
    out.push_back(Ipv4Packet(
        {.src = src, .dst = dst, .src_port = static_cast<uint16_t>(40000 + k), .size = size}));
  }
  return out;
}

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
    auto ns = netns_.AddNamespace("planes");
    ASSERT_TRUE(ns.has_value()) << ns.error();
    ns_ = *ns;
    ASSERT_TRUE(cfg::UpdateMTU(kTunMTU).has_value());
  }

  void TearDown() override {
    {
      // A node takes seconds to close: close them side by side.
      std::vector<std::unique_ptr<base::Task>> closes;
      for (auto& plane : planes_) {
        if (plane && plane->Host) {
          closes.push_back(std::make_unique<base::Task>(
              [host = plane->Host](const base::Context&) { (void)host->Close(); }));
        }
      }
      if (relay_host_) {
        closes.push_back(std::make_unique<base::Task>(
            [host = relay_host_](const base::Context&) { (void)host->Close(); }));
      }
      for (auto& close : closes) close->Join();
    }
    relay_.reset();
    for (auto& plane : planes_) plane.reset();
    PlaneTest::TearDown();
  }

  void In(const std::function<void()>& fn) { ASSERT_TRUE(netns_.Run(ns_, fn).has_value()); }

  // Both planes on the real clock, in `mode`, each on its node and joined to the other. Plane i
  // has the tunnel address 10.0.0.(i+1) and listens at kPorts[i].
  void MakePlanes(std::string_view mode) {
    for (int i = 0; i < 2; ++i) {
      auto made = forwarding::NewDataPlane({.clock = &base::RealClock()});
      ASSERT_TRUE(made.has_value()) << made.error();
      auto& plane = planes_[i];
      plane = *made;
      ASSERT_EQ(plane->TunMTU, kTunMTU);
      plane->TunnelMode = std::string(mode);
      // One store serves both planes: the second needs an identity of its own.
      const auto key = ::p2p::peer::testing::NewNodeKey();
      plane->Cfg.PrivateKey = ::p2p::crypto::MarshalPrivateKey(*key.key).value();
      plane->Cfg.Id = key.id.String();
      plane->Cfg.IpAddr = fmt::format("10.0.0.{}/24", i + 1);
      auto device = std::make_unique<forwarding::testing::MemoryDevice>();
      devices_[i] = device.get();
      plane->Device = std::move(device);
      base::Result<void> node = std::unexpected(base::Error("not run"));
      ASSERT_NO_FATAL_FAILURE(In([&] { node = CreateNodeStep()(*plane, kPorts[i]); }));
      ASSERT_TRUE(node.has_value()) << node.error();
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(planes_[i]->NewJoinedPeer(Neighbour(1 - i)).has_value());
    }
  }

  // Plane i as its neighbour stores it.
  [[nodiscard]] cfg::PeerCfg Neighbour(int i) const {
    return {.IpAddr = planes_[i]->Cfg.IpAddr, .Id = planes_[i]->Cfg.Id, .Status = true};
  }
  [[nodiscard]] const std::string& Id(int i) const { return planes_[i]->Cfg.Id; }

  void Leave() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(planes_[i]->RemoveJoinedPeer(Neighbour(1 - i)).has_value());
    }
  }

  void Connect(int from, const std::string& addr, base::Context ctx = base::Background()) {
    base::Result<void> done = std::unexpected(base::Error("not run"));
    ASSERT_NO_FATAL_FAILURE(In([&] {
      auto [watchdog, cancel] = base::WithTimeout(ctx, kWatchdog);
      done = planes_[from]->Host->Connect(watchdog, Info(Id(1 - from), addr));
    }));
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // What the link checker would find: both ends see `status`.
  void SetLinks(std::string_view status) {
    for (int i = 0; i < 2; ++i) SetLinkStatus(i, status);
  }
  void SetLinkStatus(int i, std::string_view status) {
    planes_[i]->LinkStatus.Store(Id(1 - i), forwarding::LinkStatus{.Status = std::string(status)});
  }

  // Plane i's TUN reader and its mode's scheduler, as Run starts them.
  void StartReader(int i) {
    planes_[i]->Go("pkt-handler",
                   [p = planes_[i].get()](const base::Context& ctx) { p->pktHandler(ctx); });
  }
  void StartScheduler(int i) {
    const bool low_latency = planes_[i]->TunnelMode == cfg::kLowLatency;
    planes_[i]->Go("scheduler", [p = planes_[i].get(), low_latency](const base::Context& ctx) {
      if (low_latency) {
        forwarding::lowLatencyFairSchedule(*p, ctx);
      } else {
        forwarding::highThroughputFairSchedule(*p, ctx);
      }
    });
  }

  void Feed(int i, const std::vector<base::Bytes>& packets) {
    for (const auto& packet : packets) ASSERT_TRUE(devices_[i]->Feed(packet));
  }

  // The next `n` packets written to plane i's device, fewer when they stop coming.
  std::vector<base::Bytes> Arrived(int i, size_t n) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    std::vector<base::Bytes> got;
    while (got.size() < n) {
      auto packet = devices_[i]->Written().Pop(ctx);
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
    std::shared_lock lock(planes_[i]->ActiveStreamsMux);
    return planes_[i]->ActiveStreams.contains(Id(1 - i));
  }
  [[nodiscard]] std::shared_ptr<::p2p::network::DatagramCapableConn> FiledConn(int i) {
    std::shared_lock lock(planes_[i]->ActiveConnsMux);
    auto it = planes_[i]->ActiveConns.find(Id(1 - i));
    return it == planes_[i]->ActiveConns.end() ? nullptr : it->second;
  }

  base::testing::NetnsFixture netns_;
  std::string ns_;
  std::shared_ptr<forwarding::DataPlane> planes_[2];
  forwarding::testing::MemoryDevice* devices_[2] = {nullptr, nullptr};
  std::shared_ptr<::p2p::host::Host> relay_host_;
  std::unique_ptr<::p2p::circuitv2::testing::RelayNode> relay_;
};

TEST_F(TwoPlanesNetnsTest, HighThroughputSendsBatchesOfFramesOnTheStream) {
  ASSERT_NO_FATAL_FAILURE(MakePlanes(cfg::kHighThroughput));
  ASSERT_NO_FATAL_FAILURE(Connect(1, DirectAddr(0)));
  SetLinks(forwarding::kLinkDirect);
  auto& sender = *planes_[0];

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
  auto& sender = *planes_[0];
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
  auto relay = testing::NewNetnsNode(netns_, ns_, "/ip4/127.0.0.1/udp/4001/quic-v1");
  ASSERT_TRUE(relay.has_value()) << relay.error();
  relay_host_ = relay->host;
  relay_ = std::make_unique<::p2p::circuitv2::testing::RelayNode>(relay_host_, relay->key);
  const std::string relay_text =
      "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + relay_host_->ID().String();
  ASSERT_NO_FATAL_FAILURE(BlockDirect(netns_, ns_));

  // Plane 0 reserves on the relay; plane 1 reaches it only through the circuit.
  base::Result<::p2p::client::Reservation> reserved = std::unexpected(base::Error("not run"));
  ASSERT_NO_FATAL_FAILURE(In([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    reserved = ::p2p::client::Reserve(ctx, *planes_[0]->Host,
                                      Info(relay_host_->ID().String(), relay_text));
  }));
  ASSERT_TRUE(reserved.has_value()) << reserved.error();
  ASSERT_NO_FATAL_FAILURE(Connect(1, relay_text + "/p2p-circuit"));
  const auto to_0 = [&] {
    return planes_[1]->Host->Network()->ConnsToPeer(::p2p::peer::Decode(Id(0)).value());
  };
  ASSERT_FALSE(to_0().empty());
  ASSERT_TRUE(std::ranges::all_of(to_0(), [](const auto& c) { return tool::IsRelayConn(*c); }));
  SetLinks(forwarding::kLinkRelay);
  auto& sender = *planes_[1];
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
  ASSERT_TRUE(netns_.Exec(ns_, {"nft", "delete", "table", "inet", "zt"}).has_value());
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
