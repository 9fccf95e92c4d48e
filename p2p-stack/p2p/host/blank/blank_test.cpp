/*
 * Runs blank hosts over loopback swarms and checks negotiation, connecting, protocol events and
 * the signed record made at construction. The fixture connects A to B before each of its tests, so
 * those start with a live connection. Where a test must see what the host asks of its network or
 * peerstore, a forwarding network sits between host and swarm and can present a substitute
 * peerstore. The record tests skip the fixture and build one node that does not listen.
 */
#include "p2p-stack/p2p/host/blank/blank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/full_io.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"
#include "p2p-stack/p2p/multistream/multistream.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"

namespace p2p::blank {
namespace {

using namespace std::chrono_literals;
using swarm::testing::LoopbackSwarm;
using swarm::testing::NewLoopbackSwarm;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One budget for a whole fixture test, not for each wait: the context is made with the fixture, so
// SetUp and every later Pop or dial draw on the same 10 s. A lost event then ends in a failed
// expectation instead of a hang.
constexpr base::Duration kWatchdog = 10s;

// A swarm seen through a wrapper that counts dials and may show another peerstore.
class RecordingNetwork final : public network::Network {
 public:
  // The fallback reads s_, not the parameter, which has already been moved from. This relies on s_
  // being declared before peers_.
  explicit RecordingNetwork(std::shared_ptr<swarm::Swarm> s,
                            std::shared_ptr<peerstore::Peerstore> peers = nullptr)
      : s_(std::move(s)), peers_(peers ? std::move(peers) : s_->Peerstore()) {}
  bool CanDial(const peer::ID& p, const multiaddr::Multiaddr& a) override {
    return s_->CanDial(p, a);
  }
  base::Result<void> Close() override { return s_->Close(); }
  base::Result<void> ClosePeer(const peer::ID& p) override { return s_->ClosePeer(p); }
  network::Connectedness Connectedness(const peer::ID& p) const override {
    return s_->Connectedness(p);
  }
  std::vector<std::shared_ptr<network::Conn>> Conns() const override { return s_->Conns(); }
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID& p) const override {
    return s_->ConnsToPeer(p);
  }
  base::Result<std::shared_ptr<network::Conn>> DialPeer(const base::Context& ctx,
                                                        const peer::ID& p) override {
    // Counted before the attempt, so a failed dial counts too. Only dials requested through this
    // wrapper are seen, not those the swarm may start itself.
    ++dials;
    return s_->DialPeer(ctx, p);
  }
  base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() const override {
    return s_->InterfaceListenAddresses();
  }
  base::Result<void> Listen(std::span<const multiaddr::Multiaddr> addrs) override {
    return s_->Listen(addrs);
  }
  std::vector<multiaddr::Multiaddr> ListenAddresses() const override {
    return s_->ListenAddresses();
  }
  peer::ID LocalPeer() const override { return s_->LocalPeer(); }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& p) override {
    return s_->NewStream(ctx, p);
  }
  void Notify(std::shared_ptr<network::Notifiee> n) override { s_->Notify(std::move(n)); }
  std::vector<peer::ID> Peers() const override { return s_->Peers(); }
  // The host takes its peerstore from here, while the swarm underneath goes on using its own.
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers_; }
  std::shared_ptr<network::ResourceManager> ResourceManager() const override {
    return s_->ResourceManager();
  }
  void SetStreamHandler(network::StreamHandler h) override { s_->SetStreamHandler(std::move(h)); }
  void StopNotify(const std::shared_ptr<network::Notifiee>& n) override { s_->StopNotify(n); }

  std::atomic<int> dials = 0;

 private:
  const std::shared_ptr<swarm::Swarm> s_;
  const std::shared_ptr<peerstore::Peerstore> peers_;
};

// Two listening nodes, each with a blank host sharing its swarm's bus.
class BlankHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&a_, &b_}) {
      auto s = NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      *n = std::move(*s);
    }
    // Sharing the node's bus lets a test subscribe on it and receive the host's events; without
    // this option the host would make a private one.
    ha_ = NewBlankHost(a_->swarm, {[this](config& c) { c.eventBus = a_->bus; }});
    hb_ = NewBlankHost(b_->swarm, {[this](config& c) { c.eventBus = b_->bus; }});
    // NewBlankHost reports failure as null, so this must precede the first use of ha_.
    ASSERT_TRUE(ha_ && hb_);
    ASSERT_TRUE(ha_->Connect(ctx_, b_->Info()).has_value());
  }

  // Opens a stream from A to B and reads the protocol B's handler reports.
  std::string ServedBy(const protocol::IDs& protos, base::Chan<std::string>& served) {
    // Failures come back as text, so the caller's comparison prints the cause instead of a bare
    // mismatch.
    auto s = ha_->NewStream(ctx_, b_->id, protos);
    if (!s) return "open failed: " + s.error().Message();
    // Waits until B's handler has run, or until ctx_ expires.
    auto got = served.Pop(ctx_);
    std::ignore = (*s)->Close();
    return got ? *got : "nothing served";
  }

  // Must stay above ctx_, which is initialised from it.
  std::pair<base::Context, base::CancelFunc> timeout_ =
      base::WithTimeout(base::Background(), kWatchdog);
  base::Context ctx_ = timeout_.first;
  std::unique_ptr<LoopbackSwarm> a_, b_;
  // Declared after the nodes, so the hosts are destroyed first.
  std::shared_ptr<BlankHost> ha_, hb_;
};

TEST_F(BlankHostTest, HostsExchangeDataOnARegisteredProtocol) {
  base::Chan<std::string> seen(1);
  hb_->SetStreamHandler("/echo/1.0.0", [&](std::shared_ptr<network::Stream> s) {
    // TryPush on a channel with room for one never blocks the handler.
    std::ignore = seen.TryPush(s->Protocol());
    std::array<uint8_t, 5> buf{};
    if (base::ReadFull(*s, buf) && base::WriteFull(*s, buf)) std::ignore = s->CloseWrite();
  });
  // B does not know the first proposal, so negotiation has to move on to the second.
  auto s = ha_->NewStream(ctx_, b_->id, {"/other/1.0.0", "/echo/1.0.0"});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ((*s)->Protocol(), "/echo/1.0.0");
  const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(base::WriteFull(**s, hello).has_value());
  base::Bytes back(5);
  ASSERT_TRUE(base::ReadFull(**s, back).has_value());
  EXPECT_EQ(back, hello);
  EXPECT_EQ(seen.Pop(ctx_).value_or(""), "/echo/1.0.0") << "the inbound stream carries it too";
  // Only the selected protocol is stored for B; the refused /other/1.0.0 must not appear.
  EXPECT_THAT(a_->peers->GetProtocols(b_->id).value_or(protocol::IDs{}),
              ElementsAre("/echo/1.0.0"));
}

TEST_F(BlankHostTest, NoCommonProtocolResetsTheStream) {
  log::testing::LogCapture logs;
  hb_->SetStreamHandler("/x/1.0.0", [](std::shared_ptr<network::Stream>) {});
  auto s = ha_->NewStream(ctx_, b_->id, {"/a/1.0.0", "/b/1.0.0"});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("failed to negotiate protocol: "));
  // NewStream wraps the negotiation error in a message of its own; the cause must still be
  // recognisable through it.
  EXPECT_TRUE(s.error().Is(multistream::ErrNotSupported)) << s.error();
  auto conns = ha_->Network()->ConnsToPeer(b_->id);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0]->GetStreams().empty()) << "a reset stream leaves its connection";
  // The "?" stands in for a failed lookup, so that an error is not mistaken for an empty set.
  EXPECT_TRUE(a_->peers->GetProtocols(b_->id).value_or(protocol::IDs{"?"}).empty());
}

TEST_F(BlankHostTest, ConnectToAConnectedPeerDialsNothingButStoresTheAddresses) {
  auto peers = std::make_shared<peerstore::testing::RecordingPeerstore>(a_->peers);
  // A second host over A's swarm, which SetUp has already connected to B, so Connect finds a
  // connection and returns before dialing.
  auto net = std::make_shared<RecordingNetwork>(a_->swarm, peers);
  auto h = NewBlankHost(net, {[this](config& c) { c.eventBus = a_->bus; }});
  ASSERT_TRUE(h);
  const auto extra = *multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/9/quic-v1");
  ASSERT_TRUE(h->Connect(ctx_, {b_->id, {extra}}).has_value());
  EXPECT_EQ(net->dials, 0);
  auto added = peers->AddedAddrs();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].peer, b_->id);
  EXPECT_EQ(added[0].addr, extra);
  EXPECT_EQ(added[0].ttl, peerstore::kTempAddrTTL);

  // Without a connection it dials.
  ASSERT_TRUE(a_->swarm->ClosePeer(b_->id).has_value());
  // Uses B's real addresses, since this time the dial has to succeed.
  ASSERT_TRUE(h->Connect(ctx_, b_->Info()).has_value());
  EXPECT_EQ(net->dials, 1);
}

TEST_F(BlankHostTest, RegistrationsEmitEventsAndTheLastHandlerServes) {
  // Subscribed before the first registration, because the host's emitter is not stateful and
  // earlier events are not replayed. The four events below are read only after all of them were
  // emitted, so the queue must hold four: a full one would block the registering call.
  auto sub = b_->bus->Subscribe(event::EventType::Of<event::EvtLocalProtocolsUpdated>());
  ASSERT_TRUE(sub.has_value()) << sub.error();
  base::Chan<std::string> served(1);
  hb_->SetStreamHandler(
      "/p/1.0.0", [&](std::shared_ptr<network::Stream>) { std::ignore = served.TryPush("first"); });
  // Registering the same name again replaces the handler, yet still emits an event.
  hb_->SetStreamHandler("/p/1.0.0", [&](std::shared_ptr<network::Stream>) {
    std::ignore = served.TryPush("second");
  });
  // The match function decides what is served, and "/m" is only the listed name. A proposal of
  // /m/2.0.0 starts with "/m/" and is accepted, and the stream then carries /m/2.0.0.
  hb_->SetStreamHandlerMatch(
      "/m", [](const protocol::ID& id) { return id.starts_with("/m/"); },
      [&](std::shared_ptr<network::Stream> s) { std::ignore = served.TryPush(s->Protocol()); });
  hb_->RemoveStreamHandler("/never-registered");

  const std::vector<event::EvtLocalProtocolsUpdated> want = {
      {.Added = {"/p/1.0.0"}, .Removed = {}},
      {.Added = {"/p/1.0.0"}, .Removed = {}},
      {.Added = {"/m"}, .Removed = {}},
      {.Added = {}, .Removed = {"/never-registered"}},
  };
  for (const auto& w : want) {
    auto e = (*sub)->Out().Pop(ctx_);
    ASSERT_TRUE(e.has_value()) << e.error();
    // Casting to a reference throws if the bus delivered another type, which fails the test.
    const auto& got = std::any_cast<const event::EvtLocalProtocolsUpdated&>(*e);
    EXPECT_EQ(got.Added, w.Added);
    EXPECT_EQ(got.Removed, w.Removed);
  }
  // /p/1.0.0 is listed once despite two registrations, and the removal of an unknown name changed
  // nothing.
  EXPECT_EQ(hb_->Mux()->Protocols(), (protocol::IDs{"/p/1.0.0", "/m"}));
  EXPECT_EQ(ServedBy({"/p/1.0.0"}, served), "second");
  EXPECT_EQ(ServedBy({"/m/2.0.0"}, served), "/m/2.0.0");
}

TEST(BlankHostRecordTest, SignsARecordWithoutAddressesWhenNothingListens) {
  auto node = NewLoopbackSwarm(/*listen=*/false);
  ASSERT_TRUE(node.has_value()) << node.error();
  auto peers = std::make_shared<peerstore::testing::RecordingPeerstore>((*node)->peers);
  // No options are given, so this also covers the default connection manager and the host's own
  // bus.
  auto h = NewBlankHost(std::make_shared<RecordingNetwork>((*node)->swarm, peers));
  ASSERT_TRUE(h);
  auto records = peers->Records();
  // Construction signs and stores exactly one record, even with no address to put in it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ttl, peerstore::kPermanentAddrTTL);
  auto rec = records[0].envelope->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error();
  const auto& pr = dynamic_cast<const peer::PeerRecord&>(**rec);
  EXPECT_EQ(pr.PeerID, (*node)->id);
  EXPECT_TRUE(pr.Addrs.empty());
  EXPECT_EQ(peers->GetPeerRecord((*node)->id), nullptr) << "kept only while addresses exist";
}

TEST(BlankHostRecordTest, APeerstoreWithoutCertifiedBookGivesNoHost) {
  // In place before the host is built, since the messages checked below are logged during
  // construction.
  log::testing::LogCapture logs;
  auto node = NewLoopbackSwarm(/*listen=*/false);
  ASSERT_TRUE(node.has_value()) << node.error();
  auto peers = std::make_shared<peerstore::testing::ForwardingPeerstore>((*node)->peers);
  EXPECT_EQ(NewBlankHost(std::make_shared<RecordingNetwork>((*node)->swarm, peers)), nullptr);
  // The text is logged twice: once by initSignedRecord, and once more inside the line NewBlankHost
  // logs when it gives up.
  EXPECT_EQ(logs.Count("peerstore does not support signed records"), 2u);
  EXPECT_TRUE(
      logs.Contains("error creating blank host, err=peerstore does not support signed records"));
}

}  // namespace
}  // namespace p2p::blank
