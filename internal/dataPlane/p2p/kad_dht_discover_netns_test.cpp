// Two agents and a bootstrap node on one bridge: the agents join the DHT through the node that
// the process-wide bootstrap list names, and find and dial each other through it.
#include "internal/dataPlane/p2p/kad_dht_discover.h"

#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/direct_connect.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/testing/bridged_nodes.h"
#include "internal/dataPlane/p2p/testing/drive_clock.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/kademlia/dht.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;
using namespace std::chrono_literals;
namespace kademlia = ::p2p::kademlia;

// An agent's side: its node, its routing-key table, its hole-punch feed as a reader of the hub
// sees it, and its discovery loop on a clock of its own.
struct Agent {
  std::shared_ptr<::p2p::host::Host> host;
  forwarding::ConcurrentMap<std::string, std::string> peer_table;
  base::ManualClock clock;
  WebSocketBroadcast hub;
  base::Mutex mu;
  std::vector<std::string> events;
  std::unique_ptr<base::Task> reader;
  // The round ticker and the store's collection ticker stay armed between rounds.
  std::unique_ptr<testing::ClockDriver> driver;
  std::unique_ptr<base::Task> loop;

  void Start() {
    reader = std::make_unique<base::Task>([this](const base::Context& ctx) {
      while (auto m = hub.Broadcast.Pop(ctx)) {
        std::lock_guard lock(mu);
        events.push_back(std::move(*m));
      }
    });
    driver = std::make_unique<testing::ClockDriver>(clock, 2);
    loop = std::make_unique<base::Task>(
        [this](const base::Context& ctx) { KadDHTDiscover(ctx, host, peer_table, hub, clock); });
  }
  void Stop() {
    loop.reset();
    driver.reset();
    reader.reset();
  }
  [[nodiscard]] int Events(const ::p2p::peer::ID& about) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
      return e.find("\"peer_id\":\"" + about.String() + "\"") != std::string::npos &&
             e.find(
                 "\"mechanism\":\"DPDT\",\"event_type\":\"AddressExchange\","
                 "\"msg\":\"Find peer via node discover mechanism\"") != std::string::npos;
    }));
  }
  // Between rounds only the two tickers are armed.
  [[nodiscard]] bool Idle() { return clock.PendingTimers() == 2; }
};

class KadDhtDiscoverNetnsTest : public testing::BridgedNodesTest {
 protected:
  KadDhtDiscoverNetnsTest() : BridgedNodesTest(3) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BridgedNodesTest::SetUp());
    if (IsSkipped()) return;
    for (int i = 0; i < 2; ++i) agents_[i].host = hosts_[static_cast<size_t>(i)];
    bootstrap_ = hosts_[2];
    auto dht = kademlia::DHT::New(base::Background(), bootstrap_);
    ASSERT_TRUE(dht.has_value()) << dht.error();
    bootstrap_dht_ = std::move(*dht);
    // The bootstrap node answers as its DHT would, and counts the lookups by key.
    bootstrap_->SetStreamHandler(
        std::string(kademlia::kProtocolID), [this](std::shared_ptr<::p2p::network::Stream> s) {
          ::p2p::circuitv2::DelimitedReader reader(*s, kademlia::kMaxMessageSize);
          ::p2p::circuitv2::DelimitedWriter writer(*s);
          kademlia::pb::Message req;
          while (kademlia::ReadMessage(reader, req)) {
            {
              std::lock_guard lock(mu_);
              ++lookups_[req.key()];
            }
            auto resp = bootstrap_dht_->Responder().Handle(s->Conn()->RemotePeer(), req);
            if (!resp || !kademlia::WriteMessage(writer, *resp)) break;
          }
          (void)s->Close();
        });
    BootstrapPeers().Set(
        {bootstrap_->Addrs().at(0).String() + "/p2p/" + bootstrap_->ID().String()});
  }
  void TearDown() override {
    for (Agent& a : agents_) a.Stop();
    BootstrapPeers().Set(saved_bootstrap_);
    if (bootstrap_dht_) bootstrap_dht_->Close();
  }

  [[nodiscard]] int Lookups(const ::p2p::peer::ID& of) {
    std::lock_guard lock(mu_);
    return lookups_[std::string(base::AsString(of.Bytes()))];
  }
  [[nodiscard]] static std::vector<std::shared_ptr<::p2p::network::Conn>> DirectUDP(
      Agent& from, const ::p2p::peer::ID& to) {
    std::vector<std::shared_ptr<::p2p::network::Conn>> out;
    for (const auto& c : from.host->Network()->ConnsToPeer(to)) {
      if (IsDirectUDP(*c)) out.push_back(c);
    }
    return out;
  }

  const std::vector<std::string> saved_bootstrap_ = BootstrapPeers().Get();
  base::testing::TempDir root_;
  base::ScopedFsRoot fs_root_{root_.Path()};
  logger::testing::ScopedCapture logs_;
  Agent agents_[2];
  std::shared_ptr<::p2p::host::Host> bootstrap_;
  std::unique_ptr<kademlia::DHT> bootstrap_dht_;
  base::Mutex mu_;
  std::map<std::string, int> lookups_;
};

TEST_F(KadDhtDiscoverNetnsTest, AgentsFindAndDialEachOtherAndLeaveADirectNeighbourAlone) {
  Agent& a = agents_[0];
  Agent& b = agents_[1];
  // A stranger that no DHT knows in each table: its lookup in every round of that agent marks
  // where the agent's rounds are. Neighbours sort before it, so they come first in a round.
  const ::p2p::peer::ID strangers[2] = {::p2p::peer::testing::NewNodeKey().id,
                                        ::p2p::peer::testing::NewNodeKey().id};
  a.peer_table.Store("10.0.0.9", strangers[0].String());
  b.peer_table.Store("10.0.0.9", strangers[1].String());
  a.Start();
  ASSERT_TRUE(Eventually([&] { return bootstrap_dht_->Table().Contains(a.host->ID()); }));
  ASSERT_TRUE(Eventually([&] { return Lookups(strangers[0]) == 1 && a.Idle(); }));
  b.Start();
  ASSERT_TRUE(Eventually([&] { return Lookups(strangers[1]) == 1 && b.Idle(); }));
  for (const Agent& x : agents_) {
    EXPECT_EQ(logs_.Count(
                  {"DHT discover routine started for node " + forwarding::ShortPeer(x.host->ID())}),
              1);
  }

  // Each in turn: the agent loses the other (the lookups of the bootstrap may have connected
  // them), learns it as a neighbour by its tunnel address and a subnet, and in its next round
  // finds it through the bootstrap node and dials it.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Agent& self = agents_[i];
    Agent& other = agents_[1 - i];
    const ::p2p::peer::ID id = other.host->ID();
    ASSERT_TRUE(self.host->Network()->ClosePeer(id).has_value());
    ASSERT_TRUE(
        Eventually([&] { return other.host->Network()->ConnsToPeer(self.host->ID()).empty(); }));
    self.peer_table.Store(fmt::format("10.0.0.{}", 2 - i), id.String());
    self.peer_table.Store(fmt::format("192.168.{}.0/24", 2 - i), id.String());
    self.clock.Advance(kDHTRound);
    ASSERT_TRUE(Eventually([&] { return Lookups(strangers[i]) == 2 && self.Idle(); }));
    EXPECT_EQ(logs_.Count({"Discovered peer " + forwarding::ShortPeer(id) +
                           " via DHT with address /ip4/" + fmt::format("10.79.0.{}/udp/", 2 - i)}),
              1);
    EXPECT_EQ(logs_.Count({"fn=kad_dht_discover", "DialPeer connected successfully",
                           "peer_id=" + forwarding::ShortPeer(id)}),
              1);
    EXPECT_EQ(self.Events(id), 1) << "one event for the one entry without a subnet";
    EXPECT_FALSE(DirectUDP(self, id).empty());
  }

  // B is reached directly over UDP now: A's next round neither looks it up nor dials it.
  const ::p2p::peer::ID b_id = b.host->ID();
  const auto direct = DirectUDP(a, b_id);
  const int b_lookups = Lookups(b_id);
  a.clock.Advance(kDHTRound);
  ASSERT_TRUE(Eventually([&] { return Lookups(strangers[0]) == 3 && a.Idle(); }));
  EXPECT_EQ(Lookups(b_id), b_lookups);
  EXPECT_EQ(a.Events(b_id), 1);
  for (const auto& c : direct) EXPECT_FALSE(c->IsClosed());

  // The store's file stays in the private /tmp across a restart of the loop.
  a.Stop();
  EXPECT_EQ(logs_.Count({"fn=kad_dht_discover", "Exiting kad dht discover"}), 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root_.Path()) /
                                      "tmp/.dp/dht-datastore" / kademlia::kStoreFile));
  a.Start();
  ASSERT_TRUE(Eventually([&] {
    return logs_.Count({"DHT discover routine started for node " +
                        forwarding::ShortPeer(a.host->ID())}) == 2;
  }));
}

// With nothing to join at start (the built-in list is empty by default) the DHT still serves and
// keeps trying: once a bootstrap peer is there it joins within the back-off, not at the next
// enable, and its rounds query the DHT.
TEST_F(KadDhtDiscoverNetnsTest, ABootstrapListWithNobodyIsTriedAgainUntilAPeerIsThere) {
  Agent& a = agents_[0];
  const ::p2p::peer::ID stranger = ::p2p::peer::testing::NewNodeKey().id;
  a.peer_table.Store("10.0.0.9", stranger.String());
  const std::vector<std::string> reachable = BootstrapPeers().Get();
  BootstrapPeers().Set({});
  a.Start();
  ASSERT_TRUE(Eventually([&] {
    return logs_.Count({"DHT discover routine started for node " +
                        forwarding::ShortPeer(a.host->ID())}) == 1 &&
           a.Idle();
  }));
  a.clock.Advance(kDHTRound);
  ASSERT_TRUE(Eventually([&] { return a.Idle(); }));
  EXPECT_EQ(logs_.Count({"Exiting kad dht discover"}), 0) << "the loop goes on";
  EXPECT_FALSE(bootstrap_dht_->Table().Contains(a.host->ID()));

  BootstrapPeers().Set(reachable);
  // The longest wait between two tries is the back-off's ceiling.
  bool joined = false;
  for (base::Duration waited{}; !joined && waited <= kBootstrapRetryMax + kDHTRound;
       waited += kDHTRound) {
    a.clock.Advance(kDHTRound);
    joined = Eventually([&] { return bootstrap_dht_->Table().Contains(a.host->ID()); },
                        base::milliseconds(500));
  }
  // A try that began within that time may still be on its way.
  joined = joined || Eventually([&] { return bootstrap_dht_->Table().Contains(a.host->ID()); });
  ASSERT_TRUE(joined) << "identify shows the bootstrap node that A serves the DHT";
  const int before = Lookups(stranger);
  a.clock.Advance(kDHTRound);
  EXPECT_TRUE(Eventually([&] { return Lookups(stranger) > before; })) << "A's rounds query";
}

}  // namespace
}  // namespace zerla::p2p
