#include "internal/dataPlane/forwarding/receivers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/dns_rewrite.h"
#include "internal/dataPlane/forwarding/testing/datagram_conn.h"
#include "internal/dataPlane/forwarding/testing/peer_stream.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/forwarding/testing/stream_host.h"
#include "internal/dataPlane/forwarding/tunnel_frame.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::forwarding {
namespace {

using testing::Framed;
using testing::Ipv4Packet;
using testing::PeerStream;

class ReceiverTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    MakePlane();
    auto device = std::make_unique<testing::MemoryDevice>();
    device_ = device.get();
    plane_->Device = std::move(device);
    plane_->RevLookup.Store(peer_.String(), "10.99.0.2");
  }

  // Serves a stream from `from` carrying `input`; what reached the device.
  std::vector<base::Bytes> Serve(const std::shared_ptr<PeerStream>& stream) {
    streamHandler(*plane_, stream);
    std::vector<base::Bytes> out;
    while (auto p = device_->Written().TryPop()) out.push_back(std::move(*p));
    return out;
  }

  // The pending traffic sums, one per neighbour.
  std::vector<LinkStatusData> Samples() {
    std::vector<LinkStatusData> out;
    (void)plane_->LinkStatusChan.TryPop(out);
    return out;
  }

  p2p::peer::ID peer_ = p2p::peer::testing::NewNodeKey().id;
};

TEST_F(ReceiverTest, StreamFromAPeerThatIsNoNeighbourIsResetUnread) {
  auto stream = std::make_shared<PeerStream>(p2p::peer::testing::NewNodeKey().id,
                                             Framed({base::Bytes(5, 1)}));
  EXPECT_TRUE(Serve(stream).empty());
  EXPECT_EQ(stream->Resets(), 1);
  EXPECT_EQ(stream->Reads(), 0);
  EXPECT_TRUE(Samples().empty());
}

// Frames around one longer than the MTU (a neighbour with a larger MTU) reach the device in
// order; the long one is skipped and counted, and only delivered packets count as received,
// without their length bytes.
TEST_F(ReceiverTest, FramesReachTheDeviceAndOversizeOnesAreSkipped) {
  const size_t mtu = static_cast<size_t>(plane_->TunMTU);
  std::vector<base::Bytes> packets = {base::Bytes{1, 2, 3, 4, 5}, base::Bytes(mtu + 1, 9),
                                      base::Bytes(mtu, 6), base::Bytes(30, 7)};
  auto stream = std::make_shared<PeerStream>(peer_, Framed(packets));
  std::vector<base::Bytes> got = Serve(stream);
  EXPECT_EQ(got, (std::vector<base::Bytes>{packets[0], packets[2], packets[3]}));
  EXPECT_EQ(plane_->Drops.Get(DropReason::kOversizeFrame), 1u);
  EXPECT_EQ(stream->Closes(), 1);
  EXPECT_EQ(stream->Resets(), 0);

  const auto delivered =
      static_cast<int64_t>(packets[0].size() + packets[2].size() + packets[3].size());
  EXPECT_EQ(Samples(),
            (std::vector<LinkStatusData>{{.PeerId = peer_.String(), .Tx = 0, .Rx = delivered}}));
}

TEST_F(ReceiverTest, ManySmallFramesTakeFewReads) {
  std::vector<base::Bytes> packets(200, base::Bytes(40, 3));
  auto stream = std::make_shared<PeerStream>(peer_, Framed(packets));
  EXPECT_EQ(Serve(stream).size(), packets.size());
  EXPECT_LT(stream->Reads(), 10);
}

TEST_F(ReceiverTest, ExitNodeDnsAnswersComeFromTheExitNode) {
  plane_->RouteToExit.store(std::make_shared<const std::string>("10.0.0.1"));
  plane_->DNS.store(std::make_shared<const std::string>("192.0.2.53"));
  struct Case {
    uint16_t src_port;
    const char* want_src;
  };
  for (const Case& c : {Case{53, "10.0.0.1"}, Case{443, "192.0.2.53"}}) {
    base::Bytes sent = Ipv4Packet({.protocol = testing::kUdp,
                                   .src = "192.0.2.53",
                                   .dst = "10.99.0.1",
                                   .src_port = c.src_port,
                                   .dst_port = 5353,
                                   .size = 60});
    auto stream = std::make_shared<PeerStream>(peer_, Framed({sent}));
    std::vector<base::Bytes> got = Serve(stream);
    ASSERT_EQ(got.size(), 1u);
    base::Bytes packet = got[0];
    EXPECT_EQ(fmt::format("{}.{}.{}.{}", packet[12], packet[13], packet[14], packet[15]),
              c.want_src);
    if (c.src_port != 53) {
      EXPECT_EQ(packet, sent);
      continue;
    }
    // Recomputing both checksums of a correct packet changes nothing.
    base::Bytes checked = packet;
    recomputeIPv4HeaderChecksum(std::span(checked).first(20));
    recomputeTransportChecksum(checked, 20, testing::kUdp);
    EXPECT_EQ(checked, packet);
    EXPECT_NE(packet, sent);
  }
}

// Datagrams fed in, then a receive failure once they are taken.
class FedDatagrams final : public p2p::network::DatagramConn {
 public:
  explicit FedDatagrams(std::vector<base::Bytes> datagrams) : datagrams_(std::move(datagrams)) {}
  int MaxDatagramSize() const override { return 1200; }
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override {
    if (ctx.IsDone()) return std::unexpected(base::kCanceled);
    if (next_ == datagrams_.size()) return std::unexpected(base::Error("connection closed"));
    return datagrams_[next_++];
  }
  base::Result<void> SendDatagram(base::ByteSpan) override { return {}; }
  base::Result<void> SetDatagramReadDeadline(std::optional<base::Time>) override { return {}; }

 private:
  std::vector<base::Bytes> datagrams_;
  size_t next_ = 0;
};

// Over the MTU: dropped uncounted; under 16 bytes: counted as received, then dropped; the rest
// reach the device with the exit node's DNS rewrite. The failure that ends the reader forgets
// the neighbour's filed connection.
TEST_F(ReceiverTest, DatagramReaderDeliversAndDrops) {
  plane_->RouteToExit.store(std::make_shared<const std::string>("10.0.0.1"));
  plane_->DNS.store(std::make_shared<const std::string>("192.0.2.53"));
  const size_t mtu = static_cast<size_t>(plane_->TunMTU);
  base::Bytes plain = Ipv4Packet({.size = 100});
  base::Bytes dns = Ipv4Packet({.src = "192.0.2.53", .src_port = 53, .size = 80});
  FedDatagrams conn({base::Bytes(mtu + 1, 1), base::Bytes(10, 2), plain, dns});
  {
    std::unique_lock lock(plane_->ActiveConnsMux);
    plane_->ActiveConns[peer_.String()] = nullptr;
  }
  ReadDatagrams(*plane_, peer_.String(), conn, plane_->Ctx);

  std::vector<base::Bytes> got;
  while (auto p = device_->Written().TryPop()) got.push_back(std::move(*p));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], plain);
  EXPECT_EQ(fmt::format("{}.{}.{}.{}", got[1][12], got[1][13], got[1][14], got[1][15]), "10.0.0.1");
  EXPECT_EQ(plane_->Drops.Get(DropReason::kShortDatagram), 1u);
  EXPECT_EQ(
      Samples(),
      (std::vector<LinkStatusData>{{.PeerId = peer_.String(), .Tx = 0, .Rx = 10 + 100 + 80}}));
  EXPECT_TRUE(plane_->ActiveConns.empty());
}

TEST_F(ReceiverTest, DatagramReaderEndedByItsContextKeepsTheConnection) {
  FedDatagrams conn({});
  {
    std::unique_lock lock(plane_->ActiveConnsMux);
    plane_->ActiveConns[peer_.String()] = nullptr;
  }
  plane_->Cancel();
  ReadDatagrams(*plane_, peer_.String(), conn, plane_->Ctx);
  EXPECT_EQ(plane_->ActiveConns.size(), 1u);
}

// Both agents dialling at once leave two connections, and the sender may pick either: one that
// comes up while the other is read gets a reader of its own at the next tick, and a connection
// being read gets no second one.
TEST_F(ReceiverTest, AConnectionThatComesUpWhileAnotherIsReadIsReadToo) {
  auto host = std::make_shared<testing::StreamHost>();
  auto net = std::make_shared<testing::ConnsNetwork>();
  auto first = std::make_shared<testing::LimitedDatagramConn>(1200, /*receives_wait=*/true);
  auto second = std::make_shared<testing::LimitedDatagramConn>(1200, /*receives_wait=*/true);
  net->SetConns({first});
  host->net = net;
  plane_->Host = host;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task handler(
      [&, ctx = ctx](const base::Context&) { DatagramHandler(*plane_, peer_.String(), ctx); });
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5)));
  clock_.Advance(base::seconds(1));
  ASSERT_TRUE(base::testing::Eventually([&] { return first->Receives() == 1; }));

  net->SetConns({first, second});
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(5))) << "the handler waits for its next tick";
  clock_.Advance(base::seconds(1));
  ASSERT_TRUE(base::testing::Eventually([&] { return second->Receives() == 1; }));
  EXPECT_EQ(first->Receives(), 1);
  cancel();
  handler.Join();
}

}  // namespace
}  // namespace zerla::forwarding
