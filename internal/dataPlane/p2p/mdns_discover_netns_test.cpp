// Three nodes on one bridge with mDNS on: two neighbours of each other and a node that is
// nobody's neighbour.
#include "internal/dataPlane/p2p/mdns_discover.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/direct_connect.h"
#include "internal/dataPlane/p2p/testing/bridged_nodes.h"
#include "internal/dataPlane/p2p/testing/drive_clock.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;
using namespace std::chrono_literals;

struct Agent {
  std::shared_ptr<::p2p::host::Host> host;
  forwarding::ConcurrentMap<std::string, std::string> peer_table;
  base::ManualClock clock;
  std::unique_ptr<testing::ClockDriver> driver;
  std::unique_ptr<base::Task> loop;

  [[nodiscard]] size_t DirectUDP(const Agent& to) const {
    size_t n = 0;
    for (const auto& c : host->Network()->ConnsToPeer(to.host->ID())) n += IsDirectUDP(*c);
    return n;
  }
  [[nodiscard]] std::string Short() const { return "peer_id=" + forwarding::ShortPeer(host->ID()); }
};

class MdnsDiscoverNetnsTest : public testing::BridgedNodesTest {
 protected:
  MdnsDiscoverNetnsTest() : BridgedNodesTest(3) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BridgedNodesTest::SetUp());
    if (IsSkipped()) return;
    for (size_t i = 0; i < 3; ++i) agents_[i].host = hosts_[i];
  }
  void TearDown() override {
    for (Agent& a : agents_) {
      a.loop.reset();
      a.driver.reset();
    }
  }

  // The loop's task starts inside the node's namespace, so that the mDNS sockets are made there.
  // Without `drive` the loop's pauses wait until the test drives its clock.
  void Start(int i, bool drive = true) {
    Agent& a = agents_[i];
    if (drive) a.driver = std::make_unique<testing::ClockDriver>(a.clock);
    ASSERT_TRUE(lan_->Netns()
                    .Run(lan_->Namespace(i),
                         [&] {
                           a.loop = std::make_unique<base::Task>([&a](const base::Context& ctx) {
                             MDNSDiscover(ctx, a.host, a.peer_table, a.clock);
                           });
                         })
                    .has_value());
  }

  logger::testing::ScopedCapture logs_;
  Agent agents_[3];
};

TEST_F(MdnsDiscoverNetnsTest, NeighboursFindAndDialEachOtherAndOthersAreIgnored) {
  Agent& a = agents_[0];
  Agent& b = agents_[1];
  Agent& stranger = agents_[2];
  // B is A's neighbour by its tunnel address and two subnets; A is B's by its tunnel address.
  for (const char* key : {"10.0.0.2", "192.168.2.0/24", "192.168.3.0/24"}) {
    a.peer_table.Store(key, b.host->ID().String());
  }
  b.peer_table.Store("10.0.0.1", a.host->ID().String());
  // B's clock stands still at first, so that its procedure waits in its first pause while A's
  // runs: two procedures at the same moment would each leave a connection of their own.
  ASSERT_NO_FATAL_FAILURE(Start(0));
  ASSERT_NO_FATAL_FAILURE(Start(1, /*drive=*/false));
  ASSERT_NO_FATAL_FAILURE(Start(2));
  auto dialled = [&](const Agent& to) {
    return logs_.Count({"fn=mdns_discover", "DialPeer connected successfully", to.Short()});
  };
  ASSERT_TRUE(Eventually([&] { return dialled(b) == 1; }, 30s));
  // The later entries of B in A's table find the direct connection and stop there.
  ASSERT_TRUE(Eventually([&] {
    return logs_.Count({"fn=mdns_discover", "UDP hole punch successful for peer " +
                                                forwarding::ShortPeer(b.host->ID()) +
                                                ", stopping attempts"}) == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return b.clock.PendingTimers() > 0; })) << "B found A";
  b.driver = std::make_unique<testing::ClockDriver>(b.clock);
  ASSERT_TRUE(Eventually([&] { return dialled(a) == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.DirectUDP(b) == 1 && b.DirectUDP(a) == 1; }))
      << "one direct QUIC connection is left";
  EXPECT_EQ(logs_.Count({"fn=mdns_discover", "DialPeer failed"}), 0);

  // The stranger announced itself too, and heard the others: nobody dialled anybody for it.
  EXPECT_EQ(logs_.Count({"mDNS discover routine started"}), 3);
  EXPECT_TRUE(a.host->Network()->ConnsToPeer(stranger.host->ID()).empty());
  EXPECT_TRUE(b.host->Network()->ConnsToPeer(stranger.host->ID()).empty());
  EXPECT_TRUE(stranger.host->Network()->Conns().empty());

  a.loop.reset();
  EXPECT_EQ(logs_.Count({"fn=mdns_discover", "mDNS discover routine stopped"}), 1);
  EXPECT_EQ(logs_.Count({"fn=mdns_discover", "Exiting mdns_discover"}), 1);
}

// Two neighbours that find each other at the same moment both dial: each procedure leaves a
// connection of its own, and both ends keep the same one of them.
TEST_F(MdnsDiscoverNetnsTest, SimultaneousDialsEndWithOneConnection) {
  Agent& a = agents_[0];
  Agent& b = agents_[1];
  a.peer_table.Store("10.0.0.2", b.host->ID().String());
  b.peer_table.Store("10.0.0.1", a.host->ID().String());
  ASSERT_NO_FATAL_FAILURE(Start(0));
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto dialled = [&](const Agent& to) {
    return logs_.Count({"fn=mdns_discover", "DialPeer connected successfully", to.Short()});
  };
  ASSERT_TRUE(Eventually([&] { return dialled(a) + dialled(b) >= 1; }, 30s));
  ASSERT_TRUE(Eventually([&] { return a.DirectUDP(b) == 1 && b.DirectUDP(a) == 1; }, 30s))
      << a.DirectUDP(b) << " and " << b.DirectUDP(a) << " direct connections";
  // And it is one connection seen from both ends: a ping goes over it.
  EXPECT_TRUE(PingOnce(base::Background(), *a.host, b.host->ID(), base::RealClock()));
}

}  // namespace
}  // namespace zerla::p2p
