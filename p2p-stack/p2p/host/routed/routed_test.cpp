/*
 * Checks which lookups, address stores and dials RoutedHost makes, without any real network. The
 * fixture wraps a RecordingHost, whose dials fail as scripted, and a FakeRouter, which answers
 * from per-peer queues. A test fills the scripts, calls Connect or NewStream on the RoutedHost,
 * then reads the recorded calls. An empty record is as telling as a full one: it proves that a
 * step was skipped.
 */
#include "p2p-stack/p2p/host/routed/routed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::routed {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// For literals known to be valid; the parse result is dereferenced unchecked.
multiaddr::Multiaddr Addr(const std::string& text) { return *multiaddr::Multiaddr::Parse(text); }

// Derived from a fresh random key, so each call gives a different peer.
peer::ID NewID() {
  return *peer::IDFromPrivateKey(*crypto::GenerateEd25519Key(crypto::SecureRandom)->priv);
}

// The wrapped host: records every Connect and NewStream; Connect fails with the scripted errors,
// then succeeds.
class RecordingHost final : public host::Host {
 public:
  // RoutedHost's Connect and NewStream use only Connect, NewStream, Network and Peerstore of the
  // wrapped host; the other members return empty values.
  std::vector<multiaddr::Multiaddr> Addrs() const override { return {}; }
  base::Result<void> Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override { return nullptr; }
  base::Result<void> Connect(const base::Context&, const peer::AddrInfo& info) override {
    std::lock_guard lock(mu);
    // Recorded before the script is consulted, so failed dials count as attempts too.
    connects.push_back(info);
    if (failures.empty()) return {};
    // Each error serves one call: with one queued, the first Connect fails and the second
    // succeeds.
    base::Error err = failures.front();
    failures.pop_front();
    return std::unexpected(err);
  }
  std::shared_ptr<event::Bus> EventBus() const override { return nullptr; }
  peer::ID ID() const override { return {}; }
  std::shared_ptr<host::Switch> Mux() const override { return nullptr; }
  std::shared_ptr<network::Network> Network() const override { return net; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context&, const peer::ID& p,
                                                           const protocol::IDs&) override {
    std::lock_guard lock(mu);
    streams.push_back(p);
    // Fails every time, so the tests judge NewStream by the recorded peers and not by its result.
    return std::unexpected(base::Error("recording host opens no streams"));
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers; }
  void RemoveStreamHandler(const protocol::ID&) override {}
  void SetStreamHandler(const protocol::ID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const protocol::ID&, host::MatchFunc,
                             network::StreamHandler) override {}

  // Tests set the target's connectedness here to steer the early return in Connect.
  std::shared_ptr<connmgr::testing::NoNetwork> net =
      std::make_shared<connmgr::testing::NoNetwork>();
  // Backed by the in-memory peerstore, so stored addresses can be read back, while every addition
  // is also recorded with its TTL.
  std::shared_ptr<peerstore::testing::RecordingPeerstore> peers =
      std::make_shared<peerstore::testing::RecordingPeerstore>(pstoremem::NewPeerstore().value());
  base::Mutex mu;
  std::deque<base::Error> failures;
  std::vector<peer::AddrInfo> connects;
  std::vector<peer::ID> streams;
};

// Answers each lookup from a per-peer script; a peer without (further) answers is not found.
class FakeRouter final : public Routing {
 public:
  base::Result<peer::AddrInfo> FindPeer(const base::Context&, const peer::ID& p) override {
    std::lock_guard lock(mu);
    asked.push_back(p);
    // For a peer without a script, operator[] creates an empty queue, which then counts as not
    // found.
    auto& script = answers[p];
    if (script.empty()) return std::unexpected(base::Error("routing: not found"));
    auto a = script.front();
    script.pop_front();
    return a;
  }
  base::Mutex mu;
  // Answers are used up front to back, so a second lookup of the same peer can get a different
  // answer or fail.
  std::map<peer::ID, std::deque<peer::AddrInfo>> answers;
  std::vector<peer::ID> asked;
};

class RoutedHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingHost> inner_ = std::make_shared<RecordingHost>();
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  // Declared after the two it wraps, because members are initialised in order of declaration. It
  // keeps its own pointers to them, so a test that replaces inner_ or router_ must call Wrap
  // again.
  std::shared_ptr<RoutedHost> h_ = Wrap(inner_, router_);
  const peer::ID target_ = NewID();
  const multiaddr::Multiaddr direct_ = Addr("/ip4/192.0.2.1/udp/4001/quic-v1");
};

TEST_F(RoutedHostTest, AConnectedPeerNeedsNothingUnlessDirectIsForced) {
  struct Case {
    const char* name;
    network::Connectedness state;
    bool force_direct;
    bool allow_limited;
    bool connects;
  };
  // Limited counts as connected only when the context allows it, and forcing a direct dial
  // overrides even a full connection.
  const Case cases[] = {
      {"connected", network::Connectedness::Connected, false, false, false},
      {"connected, direct forced", network::Connectedness::Connected, true, false, true},
      {"limited, limited allowed", network::Connectedness::Limited, false, true, false},
      {"limited, limited not allowed", network::Connectedness::Limited, false, false, true},
      {"not connected", network::Connectedness::NotConnected, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so that calls recorded by an earlier row cannot satisfy or spoil
    // this one.
    inner_ = std::make_shared<RecordingHost>();
    router_ = std::make_shared<FakeRouter>();
    h_ = Wrap(inner_, router_);
    inner_->net->SetConnectedness(target_, c.state);
    // Scripted for every row, so a row that should not connect would be caught asking: the router
    // could have answered.
    router_->answers[target_].push_back({target_, {direct_}});
    base::Context ctx = base::Background();
    if (c.force_direct) ctx = network::WithForceDirectDial(ctx, "test");
    if (c.allow_limited) ctx = network::WithAllowLimitedConn(ctx, "test");

    ASSERT_TRUE(h_->Connect(ctx, {target_, {}}).has_value());
    if (!c.connects) {
      EXPECT_THAT(router_->asked, IsEmpty());
      EXPECT_THAT(inner_->peers->AddedAddrs(), IsEmpty());
      EXPECT_THAT(inner_->connects, IsEmpty());
      continue;
    }
    // One lookup only: the peerstore is empty, so the router is asked before the dial, and the
    // dial's success makes a second lookup needless.
    EXPECT_THAT(router_->asked, ElementsAre(target_));
    ASSERT_EQ(inner_->connects.size(), 1u);
    EXPECT_THAT(inner_->connects[0].Addrs, ElementsAre(direct_));
  }
}

// The caller's address goes through the peerstore with the temporary TTL and comes back from there
// for the dial, which leaves nothing to ask the router.
TEST_F(RoutedHostTest, GivenAddressesAreStoredAndTheRouterIsNotAsked) {
  ASSERT_TRUE(h_->Connect(base::Background(), {target_, {direct_}}).has_value());
  auto added = inner_->peers->AddedAddrs();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].ttl, peerstore::kTempAddrTTL);
  EXPECT_THAT(router_->asked, IsEmpty());
  ASSERT_EQ(inner_->connects.size(), 1u);
  EXPECT_THAT(inner_->connects[0].Addrs, ElementsAre(direct_));
}

TEST_F(RoutedHostTest, APeerUnknownToBothIsNotDialled) {
  auto r = h_->Connect(base::Background(), {target_, {}});
  ASSERT_FALSE(r.has_value());
  // The router's error reaches the caller unchanged.
  EXPECT_EQ(r.error().Message(), "routing: not found");
  EXPECT_THAT(inner_->connects, IsEmpty());
}

TEST_F(RoutedHostTest, UnknownRelaysAreLookedUpAndStoredBeforeConnecting) {
  const peer::ID unknown_relay = NewID();
  const peer::ID known_relay = NewID();
  const auto relay_addr = Addr("/ip4/198.51.100.7/udp/4001/quic-v1");
  // This is itself a recorded addition, so it is the first of the two counted at the end.
  inner_->peers->AddAddrs(known_relay, std::vector{relay_addr}, peerstore::kTempAddrTTL);
  const auto via_unknown = Addr("/p2p/" + unknown_relay.String() + "/p2p-circuit");
  const auto via_known = Addr("/p2p/" + known_relay.String() + "/p2p-circuit");
  // A circuit address that does not begin with the relay names none to look up.
  const auto not_first =
      Addr("/ip4/203.0.113.1/udp/1/quic-v1/p2p/" + NewID().String() + "/p2p-circuit");
  // All three circuit addresses arrive in one answer; only the first should cause a further
  // lookup.
  router_->answers[target_].push_back({target_, {via_unknown, via_known, not_first}});
  router_->answers[unknown_relay].push_back({unknown_relay, {relay_addr}});

  ASSERT_TRUE(h_->Connect(base::Background(), {target_, {}}).has_value());
  // The target comes first, since its addresses name the relays. The known relay is missing
  // because the peerstore already has an address for it.
  EXPECT_THAT(router_->asked, ElementsAre(target_, unknown_relay));
  EXPECT_THAT(inner_->peers->Addrs(unknown_relay), ElementsAre(relay_addr));
  auto added = inner_->peers->AddedAddrs();
  ASSERT_EQ(added.size(), 2u);  // the known relay's, then the looked-up one
  // The target's own addresses, found by the router, are passed to the dial but not stored, so the
  // second addition is the relay's.
  EXPECT_EQ(added[1].peer, unknown_relay);
  EXPECT_EQ(added[1].ttl, peerstore::kTempAddrTTL);
  // The relays are only looked up here; the one dial recorded is the target's.
  ASSERT_EQ(inner_->connects.size(), 1u);
}

TEST_F(RoutedHostTest, ASecondAttemptNeedsANewAddress) {
  const auto other = Addr("/ip4/192.0.2.2/udp/4001/quic-v1");
  struct Case {
    const char* name;
    std::optional<std::vector<multiaddr::Multiaddr>> second_answer;  // none: the lookup fails
    size_t attempts;
    bool succeeds;
  };
  // The first dial fails in every row, so the router's second answer decides: nothing new or no
  // answer ends after one attempt, while `other` brings a second attempt, which succeeds.
  const Case cases[] = {
      {"same addresses", std::vector{direct_}, 1, false},
      {"lookup fails", std::nullopt, 1, false},
      {"one new address", std::vector{direct_, other}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner_ = std::make_shared<RecordingHost>();
    router_ = std::make_shared<FakeRouter>();
    h_ = Wrap(inner_, router_);
    // The first answer feeds the first dial, because the peerstore is empty; the second is left
    // for the lookup after the failure.
    router_->answers[target_].push_back({target_, {direct_}});
    if (c.second_answer) router_->answers[target_].push_back({target_, *c.second_answer});
    inner_->failures.push_back(base::Error("first dial failed"));

    auto r = h_->Connect(base::Background(), {target_, {}});
    EXPECT_EQ(r.has_value(), c.succeeds);
    if (!c.succeeds) {
      // Also holds when the second lookup fails: the caller sees the dial's error, not "routing:
      // not found".
      EXPECT_EQ(r.error().Message(), "first dial failed");
    }
    ASSERT_EQ(inner_->connects.size(), c.attempts);
    if (c.attempts == 2) {
      // The second dial gets the router's whole answer, including direct_, which was already
      // tried.
      EXPECT_EQ(inner_->connects[1].Addrs, *c.second_answer);
    }
  }
}

// The answer is filed under target_ but carries another peer's ID. It must be refused and logged,
// and its address never dialled.
TEST_F(RoutedHostTest, AnAnswerForAnotherPeerIsARoutingFailure) {
  log::testing::LogCapture logs;
  router_->answers[target_].push_back({NewID(), {direct_}});
  auto r = h_->Connect(base::Background(), {target_, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "routing failure: provided addrs for different peer");
  EXPECT_TRUE(logs.Contains("got wrong peer"));
  EXPECT_THAT(inner_->connects, IsEmpty());
}

TEST_F(RoutedHostTest, NewStreamConnectsFirstUnlessTheContextSaysNoDial) {
  // One answer is enough for both calls below, because the first must leave it unused.
  router_->answers[target_].push_back({target_, {direct_}});
  // With no dialling allowed, the request goes straight to the wrapped host: no lookup and no
  // Connect, but the stream is still asked for.
  EXPECT_FALSE(
      h_->NewStream(network::WithNoDial(base::Background(), "test"), target_, {"/p"}).has_value());
  EXPECT_THAT(router_->asked, IsEmpty());
  EXPECT_THAT(inner_->connects, IsEmpty());
  EXPECT_THAT(inner_->streams, ElementsAre(target_));

  // The same request without that context looks up the target and connects before asking for the
  // stream.
  EXPECT_FALSE(h_->NewStream(base::Background(), target_, {"/p"}).has_value());
  EXPECT_THAT(router_->asked, ElementsAre(target_));
  EXPECT_EQ(inner_->connects.size(), 1u);
  // The records run on from the first call, so this is one stream request from each.
  EXPECT_EQ(inner_->streams.size(), 2u);
}

}  // namespace
}  // namespace p2p::routed
