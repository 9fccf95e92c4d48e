// Applying a peer's message, over a host whose network answers connectedness as a test says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/eventually.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"
#include "p2p-stack/p2p/multistream/multistream.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"
#include "p2p-stack/p2p/protocol/identify/id.h"
#include "p2p-stack/p2p/protocol/identify/testing/stub_host.h"

namespace p2p::identify {
namespace {

using connmgr::testing::FakeConn;
using ::testing::Contains;
using testing::Identity;
using testing::NewIdentity;
using testing::StubHost;
using ::testing::UnorderedElementsAreArray;

// Dereferences the parse result unchecked, so `text` must be valid.
multiaddr::Multiaddr Addr(const std::string& text) { return *multiaddr::Multiaddr::Parse(text); }

// Runs an idService over a stub host and hands messages straight to consumeMessage, so no stream
// or handshake is involved. Results are read back from the stub's peerstore and from the event
// bus.
class ConsumeTest : public ::testing::Test {
 protected:
  // The peer ID selects the peerstore entry a message changes, and the remote address selects the
  // filter applied to its addresses.
  std::shared_ptr<FakeConn> ConnFrom(const peer::ID& p, const std::string& remote) {
    return std::make_shared<FakeConn>(p, Addr(remote), connmgr::testing::FakeConnOptions{}, nullptr,
                                      *host_->net);
  }
  // Does not wait, because consumeMessage emits before it returns. Each call takes one event off
  // the queue, so a test that sends several messages has to pop once for each.
  std::optional<event::EvtPeerIdentificationCompleted> Completed() {
    auto e = completed_->Out().TryPop();
    if (!e) return std::nullopt;
    return std::any_cast<event::EvtPeerIdentificationCompleted>(*e);
  }
  // The TTL each address of `p` was last given.
  std::map<multiaddr::Multiaddr, base::Duration> LastTTL(const peer::ID& p) {
    // The recorded additions are walked in order, so a later one for the same address overwrites
    // the earlier.
    std::map<multiaddr::Multiaddr, base::Duration> ttl;
    for (const auto& a : host_->peers->AddedAddrs()) {
      if (a.peer == p) ttl[a.addr] = a.ttl;
    }
    return ttl;
  }

  // The order of these members matters: the service is built on the host, and the subscription
  // exists before a test can send its first message. Destruction runs the other way round, so the
  // host goes last.
  std::shared_ptr<StubHost> host_ = std::make_shared<StubHost>();
  std::shared_ptr<idService> ids_ = NewIDService(host_).value();
  std::unique_ptr<event::Subscription> completed_ =
      host_->bus->Subscribe(event::EventType::Of<event::EvtPeerIdentificationCompleted>()).value();
};

::identify::pb::Identify MessageWith(const std::vector<multiaddr::Multiaddr>& addrs) {
  ::identify::pb::Identify m;
  for (const auto& a : addrs) m.add_listenaddrs(base::AsString(a.Bytes()));
  // Fixed values, so that a test can look for them in the peerstore.
  m.set_agentversion("agent");
  m.set_protocolversion("proto");
  return m;
}

TEST_F(ConsumeTest, TheRemoteAddressDecidesWhichAddressesAreStored) {
  const auto loop = Addr("/ip4/127.0.0.1/tcp/1");
  const auto lan = Addr("/ip4/10.0.0.1/tcp/1");
  const auto pub = Addr("/ip4/1.2.3.4/tcp/1");
  struct Case {
    const char* remote;
    std::vector<multiaddr::Multiaddr> stored;
  };
  // Loopback, private and public remote addresses, then one from a documentation range that is
  // neither private nor public and therefore filters nothing.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/9/quic-v1", {loop, lan, pub}},
      {"/ip4/10.9.9.9/udp/9/quic-v1", {lan, pub}},
      {"/ip4/5.6.7.8/udp/9/quic-v1", {pub}},
      {"/ip4/192.0.2.9/udp/9/quic-v1", {loop, lan, pub}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    // A new peer for each row, so addresses stored by an earlier row cannot satisfy a later one.
    const peer::ID p = NewIdentity().id;
    ids_->consumeMessage(MessageWith({loop, lan, pub}), ConnFrom(p, c.remote), false);
    EXPECT_THAT(host_->peers->Addrs(p), UnorderedElementsAreArray(c.stored));
    // The stub was never told that this peer is connected, so the shorter time to live applies.
    for (const auto& [addr, ttl] : LastTTL(p)) EXPECT_EQ(ttl, kRecentlyConnectedAddrTTL);
    auto evt = Completed();
    ASSERT_TRUE(evt);
    EXPECT_EQ(evt->ListenAddrs.size(), 3u) << "the event has them unfiltered";
    EXPECT_EQ(std::any_cast<std::string>(host_->peers->Get(p, "AgentVersion").value()), "agent");
  }
}

TEST_F(ConsumeTest, AConnectedPeerKeepsTheFirst500AndLosesWhatItNoLongerAnnounces) {
  const peer::ID p = NewIdentity().id;
  host_->net->SetConnectedness(p, network::Connectedness::Connected);
  const auto connected = Addr("/ip4/9.9.9.1/tcp/1");
  const auto recent = Addr("/ip4/9.9.9.2/tcp/1");
  const auto temporary = Addr("/ip4/9.9.9.3/tcp/1");
  const auto other = Addr("/ip4/9.9.9.4/tcp/1");
  // One address for each time to live the update treats specially, plus one stored for an hour,
  // which it must not touch.
  host_->peers->AddAddrs(p, std::vector{connected}, peerstore::kConnectedAddrTTL);
  host_->peers->AddAddrs(p, std::vector{recent}, kRecentlyConnectedAddrTTL);
  host_->peers->AddAddrs(p, std::vector{temporary}, peerstore::kTempAddrTTL);
  host_->peers->AddAddrs(p, std::vector{other}, base::hours(1));
  std::vector<multiaddr::Multiaddr> announced;
  // 600 distinct addresses, spread over the last two octets: i = 300 gives 1.2.1.44. All are
  // public, so the filter for a public remote address removes none and only the cap shortens the
  // list.
  for (int i = 0; i < 600; ++i) {
    announced.push_back(Addr(fmt::format("/ip4/1.2.{}.{}/tcp/1", i / 256, i % 256)));
  }
  ids_->consumeMessage(MessageWith(announced), ConnFrom(p, "/ip4/5.6.7.8/udp/9/quic-v1"), false);

  auto stored = host_->peers->Addrs(p);
  // The 500 that pass the cap and the hour-long one.
  EXPECT_EQ(stored.size(), 501u);
  EXPECT_THAT(stored, Contains(other));
  // Index 499 is the last address within the cap and index 500 the first beyond it.
  EXPECT_THAT(stored, Contains(announced[499]));
  EXPECT_THAT(stored, ::testing::Not(Contains(announced[500])));
  for (const auto& gone : {connected, recent, temporary}) {
    EXPECT_THAT(stored, ::testing::Not(Contains(gone)));
  }
  EXPECT_EQ(LastTTL(p)[announced[0]], peerstore::kConnectedAddrTTL);
}

TEST_F(ConsumeTest, ARecordOfAnotherPeerContributesNoAddresses) {
  const Identity peer_id = NewIdentity();
  const Identity stranger = NewIdentity();
  // The stranger signs a record about itself, so the envelope is sound in itself. What has to
  // refuse it is the comparison with the connection's peer ID.
  peer::PeerRecord rec = peer::PeerRecordFromAddrInfo({stranger.id, {Addr("/ip4/1.1.1.1/tcp/1")}});
  auto env = record::Seal(rec, *stranger.priv).value();
  auto m = MessageWith({Addr("/ip4/1.2.3.4/tcp/1")});
  m.set_signedpeerrecord(base::AsString(env->Marshal().value()));
  ids_->consumeMessage(m, ConnFrom(peer_id.id, "/ip4/5.6.7.8/udp/9/quic-v1"), false);
  EXPECT_TRUE(host_->peers->Addrs(peer_id.id).empty()) << "not even the plain listen addresses";
  auto evt = Completed();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->SignedPeerRecord, nullptr);
}

TEST_F(ConsumeTest, TheLastDisconnectKeepsTwentyWithTheRemoteAddressAmongThem) {
  const peer::ID p = NewIdentity().id;
  std::vector<multiaddr::Multiaddr> addrs;
  for (int i = 0; i < 30; ++i) addrs.push_back(Addr(fmt::format("/ip4/1.2.3.{}/tcp/1", i)));
  host_->peers->AddAddrs(p, addrs, peerstore::kConnectedAddrTTL);
  // The remote address is at index 27 of the 30 stored, so plainly keeping the first 20 would lose
  // it.
  const auto conn = ConnFrom(p, "/ip4/1.2.3.27/tcp/1");

  // A limited connection still counts as connected, so the first Disconnected call must change
  // nothing.
  host_->net->SetConnectedness(p, network::Connectedness::Limited);
  ids_->Disconnected(conn);
  EXPECT_EQ(host_->peers->Addrs(p).size(), 30u) << "still connected through another connection";

  host_->net->SetConnectedness(p, network::Connectedness::NotConnected);
  ids_->Disconnected(conn);
  auto kept = host_->peers->Addrs(p);
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_THAT(kept, Contains(conn->RemoteMultiaddr()));
  auto ttl = LastTTL(p);
  // The kept addresses were added again with the shorter time to live instead of keeping the
  // connected one.
  for (const auto& a : kept) EXPECT_EQ(ttl[a], kRecentlyConnectedAddrTTL) << a;
}

TEST_F(ConsumeTest, KeysThatDoNotBelongToThePeerAreNotStored) {
  // Created before any message, since the log line is the only sign of why a key was refused.
  log::testing::LogCapture logs;
  const Identity peer_id = NewIdentity();
  const Identity stranger = NewIdentity();
  struct Case {
    const char* name;
    std::string key;
    const char* log;
  };
  // The first key is well formed but derives a different peer ID; the second already fails to
  // unmarshal. They leave consumeReceivedPubKey at different points.
  const Case cases[] = {
      {"another peer's key",
       base::AsString(crypto::MarshalPublicKey(*stranger.priv->GetPublic()).value()), "mismatch"},
      {"not a key", "garbage", "cannot unmarshal key from remote peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MessageWith({});
    m.set_publickey(c.key);
    ids_->consumeMessage(m, ConnFrom(peer_id.id, "/ip4/5.6.7.8/udp/9/quic-v1"), false);
    EXPECT_TRUE(logs.Contains(c.log));
    auto keys = host_->peers->PeersWithKeys();
    EXPECT_EQ(std::ranges::find(keys, peer_id.id), keys.end());
  }
  // The counterpart for the same peer: the two refusals before it must not keep the right key out.
  auto m = MessageWith({});
  m.set_publickey(base::AsString(crypto::MarshalPublicKey(*peer_id.priv->GetPublic()).value()));
  ids_->consumeMessage(m, ConnFrom(peer_id.id, "/ip4/5.6.7.8/udp/9/quic-v1"), false);
  auto keys = host_->peers->PeersWithKeys();
  EXPECT_NE(std::ranges::find(keys, peer_id.id), keys.end()) << "its own key is stored";
}

TEST_F(ConsumeTest, MoreProtocolsThanThePeerstoreTakesLeaveTheSetButReachTheEvents) {
  const peer::ID p = NewIdentity().id;
  // Gives the peer an earlier set, so the test can tell a refused update from one that emptied the
  // entry.
  ASSERT_TRUE(host_->peers->SetProtocols(p, std::vector<std::string>{"/old"}).has_value());
  auto updated =
      host_->bus->Subscribe(event::EventType::Of<event::EvtPeerProtocolsUpdated>()).value();
  auto m = MessageWith({});
  // 129 protocols are more than the peerstore accepts, so SetProtocols fails and consumeMessage
  // goes on without it.
  for (int i = 0; i < 129; ++i) m.add_protocols("/p/" + std::to_string(i));
  // Sent as a push, because otherwise no EvtPeerProtocolsUpdated is emitted.
  ids_->consumeMessage(m, ConnFrom(p, "/ip4/5.6.7.8/udp/9/quic-v1"), /*is_push=*/true);
  EXPECT_EQ(host_->peers->GetProtocols(p).value(), protocol::IDs{"/old"});
  auto e = updated->Out().TryPop();
  ASSERT_TRUE(e);
  const auto& diff = std::any_cast<const event::EvtPeerProtocolsUpdated&>(*e);
  EXPECT_EQ(diff.Added.size(), 129u);
  // The event says that /old was removed although the peerstore still holds it, since the
  // difference is taken from the message.
  EXPECT_EQ(diff.Removed, protocol::IDs{"/old"});
  auto evt = Completed();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->Protocols.size(), 129u);
}

TEST_F(ConsumeTest, ObservedAddressesReachTheManagerAndLeaveWithTheirConnection) {
  const multiaddr::Multiaddr listen = Addr("/ip4/10.0.0.5/udp/4001/quic-v1");
  const multiaddr::Multiaddr observed = Addr("/ip4/203.0.113.7/udp/4001/quic-v1");
  // The connections below use this as their local address, so it has to be one the host listens
  // on.
  host_->net->listen = {listen};
  host_->addrs = {listen};
  ::identify::pb::Identify mes = MessageWith({});
  mes.set_observedaddr(base::AsString(observed.Bytes()));
  std::vector<std::shared_ptr<FakeConn>> conns;
  // Each connection has its own peer and its own remote IP, so the four reports come from separate
  // observers that agree on one address.
  for (int i = 1; i <= 4; ++i) {
    conns.push_back(
        ConnFrom(NewIdentity().id, fmt::format("/ip4/198.51.100.{}/udp/5000/quic-v1", i)));
    conns.back()->SetLocalMultiaddr(listen);
    ids_->consumeMessage(mes, conns.back(), false);
  }
  // Polled, as the manager need not have finished with the reports when consumeMessage returns.
  EXPECT_TRUE(base::testing::Eventually([&] { return !ids_->OwnObservedAddrs().empty(); }));
  EXPECT_EQ(ids_->OwnObservedAddrs(), std::vector{observed}) << "4 observers confirm it";
  EXPECT_EQ(ids_->ObservedAddrsFor(listen), std::vector{observed});

  std::ignore = conns[0]->Close();
  ids_->Disconnected(conns[0]);
  // Checked without polling: the loss of an observer has to show as soon as Disconnected returns.
  EXPECT_TRUE(ids_->OwnObservedAddrs().empty()) << "3 observers are left";

  // The NAT emitter watches reachability until the service closes.
  const auto reachability = event::EventType::Of<event::EvtLocalReachabilityChanged>();
  // The bus lists the event types in use, which shows from outside whether the emitter is still
  // subscribed.
  auto watched = [&] {
    auto types = host_->bus->GetAllEventTypes();
    return std::ranges::find(types, reachability) != types.end();
  };
  EXPECT_TRUE(watched());
  ASSERT_TRUE(ids_->Close().has_value());
  EXPECT_FALSE(watched());
  EXPECT_TRUE(ids_->ObservedAddrsFor(listen).empty()) << "still readable after Close";
}

// The counterpart with the manager switched off: nothing subscribes to reachability, and both
// queries must still answer, with empty lists.
TEST(ConsumeWithoutManagerTest, ObservedAddressesAreNotKept) {
  auto host = std::make_shared<StubHost>();
  host->net->listen = {Addr("/ip4/10.0.0.5/udp/4001/quic-v1")};
  auto ids = NewIDService(host, {DisableObservedAddrManager()}).value();
  const auto types = host->bus->GetAllEventTypes();
  EXPECT_EQ(std::ranges::find(types, event::EventType::Of<event::EvtLocalReachabilityChanged>()),
            types.end())
      << "no NAT emitter";
  EXPECT_TRUE(ids->OwnObservedAddrs().empty());
  EXPECT_TRUE(ids->ObservedAddrsFor(host->net->listen[0]).empty());
}

}  // namespace
}  // namespace p2p::identify
