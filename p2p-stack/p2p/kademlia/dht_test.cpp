// Three DHTs on blank hosts over loopback QUIC: A and B know only C.
#include "p2p-stack/p2p/kademlia/dht.h"

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"

namespace p2p::kademlia {
namespace {

using namespace std::chrono_literals;

using base::testing::Eventually;

// Three nodes, where the same index in swarms_, hosts_ and dhts_ means the same node. Members are
// destroyed in reverse order, so the DHTs go before the hosts and swarms they run on.
class DhtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      auto s = swarm::testing::NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      swarms_.push_back(std::move(*s));
      hosts_.push_back(blank::NewBlankHost(swarms_.back()->swarm));
      auto d = DHT::New(ctx_, hosts_.back());
      ASSERT_TRUE(d.has_value()) << d.error();
      dhts_.push_back(std::move(*d));
    }
  }
  void TearDown() override {
    // Stops all DHTs while every swarm still stands. After a failed SetUp the vector holds just
    // those that were made.
    for (auto& d : dhts_) d->Close();
  }

  // What identify reports once it has seen `speaker`'s protocols from `at`.
  void Identified(size_t at, size_t speaker, protocol::IDs protos) {
    auto em = hosts_[at]->EventBus()->Emitter(
        event::EventType::Of<event::EvtPeerIdentificationCompleted>());
    ASSERT_TRUE(em.has_value());
    event::EvtPeerIdentificationCompleted ev;
    ev.Peer = swarms_[speaker]->Info().ID;
    ev.Protocols = std::move(protos);
    ASSERT_TRUE((*em)->Emit(ev).has_value());
    (void)(*em)->Close();
  }

  std::pair<base::Context, base::CancelFunc> watchdog_ = base::WithTimeout(base::Background(), 20s);
  // Must follow watchdog_, from which it is initialised. It is also the parent of each DHT's
  // tasks, so the 20 seconds bound those as well.
  base::Context ctx_ = watchdog_.first;
  std::vector<std::unique_ptr<swarm::testing::LoopbackSwarm>> swarms_;
  std::vector<std::shared_ptr<blank::BlankHost>> hosts_;
  std::vector<std::unique_ptr<DHT>> dhts_;
};

TEST_F(DhtTest, TableHoldsConnectedPeersThatIdentifyShowsSpeakingTheProtocol) {
  // The ping-only peer is reported first. Had Feed wrongly added it, the table would hold the
  // wrong peer, or two of them, by the time the second event is handled.
  Identified(2, 1, {"/ipfs/ping/1.0.0"});
  Identified(2, 0, {"/ipfs/ping/1.0.0", std::string(kProtocolID)});
  ASSERT_TRUE(Eventually([&] { return dhts_[2]->Table().Size() == 1; }));
  EXPECT_TRUE(dhts_[2]->Table().Contains(swarms_[0]->Info().ID));
  EXPECT_FALSE(dhts_[2]->Table().Contains(swarms_[1]->Info().ID));

  // No connection exists between these nodes; the emitted event alone has to remove the peer.
  auto em =
      hosts_[2]->EventBus()->Emitter(event::EventType::Of<event::EvtPeerConnectednessChanged>());
  ASSERT_TRUE(em.has_value());
  ASSERT_TRUE((*em)
                  ->Emit(event::EvtPeerConnectednessChanged{swarms_[0]->Info().ID,
                                                            network::Connectedness::NotConnected})
                  .has_value());
  (void)(*em)->Close();
  EXPECT_TRUE(Eventually([&] { return dhts_[2]->Table().Size() == 0; })) << "a gone peer leaves";
}

TEST_F(DhtTest, BootstrapThenFindPeerThroughACommonPeer) {
  const peer::AddrInfo a = swarms_[0]->Info(), b = swarms_[1]->Info(), c = swarms_[2]->Info();
  // C knows both, as identify would have told it, with their listen addresses.
  for (const peer::AddrInfo& p : {a, b}) {
    // C needs both parts: the table decides which peers it names, the peerstore supplies the
    // addresses sent with them.
    hosts_[2]->Peerstore()->AddAddrs(p.ID, p.Addrs, peerstore::kPermanentAddrTTL);
    dhts_[2]->Table().TryAddPeer(p.ID);
  }
  ASSERT_TRUE(dhts_[0]->Bootstrap(ctx_, {c}).has_value());
  ASSERT_TRUE(dhts_[1]->Bootstrap(ctx_, {c}).has_value());
  // Own-ID lookups filled the tables with the peers C named.
  EXPECT_TRUE(dhts_[0]->Table().Contains(c.ID));

  auto [find_ctx, cancel] = base::WithTimeout(ctx_, 10s);
  auto found = dhts_[0]->FindPeer(find_ctx, b.ID);
  cancel();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->ID, b.ID);
  // Bootstrap may already have connected A to B, so the result can come from the peerstore or from
  // an answer; either way it must be B's listen addresses.
  EXPECT_EQ(found->Addrs, b.Addrs);

  // A fresh key that no node has met, so the lookup runs until it has nobody left to ask instead
  // of stopping early.
  const peer::ID stranger = peer::testing::NewNodeKey().id;
  auto missing = dhts_[0]->FindPeer(ctx_, stranger);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "routing: not found");
}

TEST(DhtGcTest, ExpiredRecordDroppedByTheCollectionAfterItsSixHours) {
  auto s = swarm::testing::NewLoopbackSwarm();
  ASSERT_TRUE(s.has_value()) << s.error();
  // Declared before the DHT, which keeps a reference to it, so that it is destroyed later.
  base::ManualClock clock;
  auto d = DHT::New(base::Background(), blank::NewBlankHost((*s)->swarm), Options{.clock = &clock});
  ASSERT_TRUE(d.has_value()) << d.error();
  ASSERT_TRUE((*d)->Records().PutValue("/k", "v", peer::testing::NewNodeKey().id));
  // The collector starts on its own thread. Advancing before its ticker is armed would let the
  // tick be counted from the later time, and the collection below might never come due.
  ASSERT_TRUE(clock.AwaitTimers(1, 5s)) << "the collector armed its ticker";
  clock.Advance(kRecordTTL);
  // Expiry is checked on reading, so the record is hidden whether or not a collection has removed
  // it yet.
  EXPECT_FALSE((*d)->Records().GetValue("/k").has_value());
  // One more full interval guarantees a tick after the expiry, whatever the ticks before it found.
  clock.Advance(kGCInterval);
  EXPECT_TRUE(Eventually([&] { return (*d)->Records().Size() == 0; }));
  (*d)->Close();
}

TEST_F(DhtTest, BootstrapFailsWhenNoPeerConnects) {
  peer::AddrInfo dead = swarms_[2]->Info();
  dead.Addrs = {*multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/9/quic-v1")};
  dead.ID = peer::testing::NewNodeKey().id;
  // A dial that gets no reply would otherwise use up the fixture's 20 seconds; one second leaves
  // time for the second half of the test.
  auto [c, cancel] = base::WithTimeout(ctx_, 1s);
  auto r = dhts_[0]->Bootstrap(c, {dead});
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to connect to any bootstrap peer");

  // A peer that came another way and serves the DHT seeds the table: the dead bootstrap peer no
  // longer stops the join.
  const peer::AddrInfo b = swarms_[1]->Info();
  // The event puts B in the table, but Seeds takes addresses from the peerstore, so both must be
  // filled before B can be dialled.
  hosts_[0]->Peerstore()->AddAddrs(b.ID, b.Addrs, peerstore::kPermanentAddrTTL);
  Identified(0, 1, {std::string(kProtocolID)});
  ASSERT_TRUE(Eventually([&] { return dhts_[0]->Table().Contains(b.ID); }));
  peer::AddrInfo nowhere{.ID = peer::testing::NewNodeKey().id, .Addrs = {}};  // fails at once
  // No bootstrap peer connects, yet Seeds returns B, so the connection check passes and the lookup
  // starts from B.
  auto seeded = dhts_[0]->Bootstrap(ctx_, {nowhere});
  EXPECT_TRUE(seeded.has_value()) << seeded.error();
}

}  // namespace
}  // namespace p2p::kademlia
