/*
 * Checks which addresses a host reports, given its listeners, routes, interfaces, NAT mappings,
 * identify observations and relay updates. HostAddrsTest holds fakes that a test fills in before
 * Build makes the host around them; some fakes are changed again later, and the next query must
 * reflect it. AllAddrs, Addrs and HolePunchAddrs are compared as text in an exact order.
 * AddrLoopTest adds the background loop: listeners are changed, the loop wakes, and the published
 * event, the signed record and the peerstore must agree. HostCertHashTest stands apart and uses a
 * real swarm with a fake transport.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/basic/testing/fakes.h"
#include "p2p-stack/p2p/host/basic/testing/host_peer.h"
#include "p2p-stack/p2p/host/basic/testing/listen_network.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"

namespace p2p::basic {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::Addr;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeIDService;
using testing::FakeNATManager;
using testing::FakeRoutes;
using ::testing::IsEmpty;
using testing::ListenNetwork;
using testing::Texts;

// A host over a network that only listens, with fake routes, interfaces and identify.
class HostAddrsTest : public ::testing::Test {
 protected:
  // An ifaces of nullopt makes the interface enumeration fail, while a list makes it succeed with
  // just those addresses. Set routes_ and net_ before the call, since the host is wired to the
  // objects they hold at that moment.
  void Build(std::optional<std::vector<std::string>> ifaces, NATManagerCtor nat = nullptr,
             std::function<void(HostOpts&)> more = nullptr) {
    HostOpts opts;
    opts.Clock = &clock_;
    opts.RouteLookup = testing::LookupIn(routes_);
    opts.InterfaceAddrs = testing::Interfaces(std::move(ifaces));
    opts.NATManager = std::move(nat);
    // The host gets the fixture's own identify object, so observations set through ids_ are the
    // ones the host reads, and own_calls counts its queries.
    opts.Services.NewIDService = [this](std::shared_ptr<host::Host>, std::vector<identify::Option>)
        -> base::Result<std::shared_ptr<identify::IDService>> { return ids_; };
    if (more) more(opts);
    auto h = NewHost(net_, std::move(opts));
    ASSERT_TRUE(h.has_value()) << h.error();
    host_ = *h;
  }

  // The host keeps a raw pointer to this clock. host_ is declared last, so the fixture gives up
  // its host before the clock is destroyed.
  base::ManualClock clock_;
  std::shared_ptr<FakeRoutes> routes_ = std::make_shared<FakeRoutes>();
  std::shared_ptr<ListenNetwork> net_ = std::make_shared<ListenNetwork>();
  std::shared_ptr<FakeIDService> ids_ = std::make_shared<FakeIDService>();
  std::shared_ptr<BasicHost> host_;
};

TEST_F(HostAddrsTest, UnspecifiedListenerResolvesToTheDefaultRouteSourceAndLoopbackOnly) {
  routes_->v4 = "192.0.2.10";
  net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  Build(std::vector<std::string>{"/ip4/127.0.0.1", "/ip4/192.0.2.10", "/ip4/10.9.9.9", "/ip6/::1",
                                 "/ip6/fe80::1"});
  EXPECT_THAT(Texts(host_->AllAddrs()),
              ElementsAre("/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/192.0.2.10/udp/4001/quic-v1"));
}

TEST_F(HostAddrsTest, FallbacksWhenRoutesOrInterfacesFail) {
  // v4 is the source address that the default route yields, and ifaces is passed on to Build,
  // where nullopt means a failed enumeration.
  struct Case {
    const char* name;
    std::optional<std::string> v4;
    bool fail_snapshot;
    std::optional<std::vector<std::string>> ifaces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"failed enumeration keeps the route source and the two fallbacks",
       "192.0.2.10",
       false,
       std::nullopt,
       {"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/192.0.2.10/udp/4001/quic-v1",
        "/ip6/::1/udp/4001/quic-v1"}},
      {"no routing table and no interfaces: the fallbacks alone",
       std::nullopt,
       true,
       std::nullopt,
       {"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip6/::1/udp/4001/quic-v1"}},
      {"a loopback route source is no source: every interface counts",
       "127.0.0.1",
       false,
       std::vector<std::string>{"/ip4/127.0.0.1", "/ip4/10.9.9.9", "/ip6/fe80::1"},
       {"/ip4/10.9.9.9/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a log line of one case from satisfying the check of the
    // next.
    log::testing::LogCapture logs;
    // The fakes are replaced, not reset, so no lookup count or listener carries over. This has to
    // come before Build.
    routes_ = std::make_shared<FakeRoutes>();
    routes_->v4 = c.v4;
    routes_->fail_snapshot = c.fail_snapshot;
    net_ = std::make_shared<ListenNetwork>();
    net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1"});
    Build(c.ifaces);
    EXPECT_THAT(Texts(host_->AllAddrs()), ElementsAreArray(c.want));
    // The log line must appear exactly when enumeration failed. A missing route source alone must
    // not cause it.
    EXPECT_EQ(logs.Contains("failed to resolve local interface addresses"), !c.ifaces);
    ASSERT_TRUE(host_->Close().has_value());
  }
}

// Addresses start from the listeners: a known route source, an interface and a confirmed
// observation yield nothing when nobody listens.
TEST_F(HostAddrsTest, NoListenerGivesNoAddresses) {
  routes_->v4 = "192.0.2.10";
  ids_->own = {"/ip4/1.2.3.4/udp/4001/quic-v1"};
  Build(std::vector<std::string>{"/ip4/127.0.0.1"});
  EXPECT_THAT(host_->AllAddrs(), IsEmpty());
  EXPECT_THAT(host_->Addrs(), IsEmpty());
}

TEST_F(HostAddrsTest, WithoutAnIPv6DefaultRouteLookupsSlowToOneAMinuteAndIPv6IsLoopbackOnly) {
  routes_->v4 = "192.0.2.10";
  net_->SetListening({"/ip6/::/udp/4001/quic-v1"});
  Build(std::vector<std::string>{"/ip4/127.0.0.1", "/ip6/::1", "/ip6/2001:db8::5", "/ip6/fe80::1"});
  // 2001:db8::5 is a global address on an interface, yet it is not reported, because IPv4 has a
  // default route and IPv6 has none. Only loopback is left for the IPv6 listener.
  EXPECT_THAT(Texts(host_->AllAddrs()), ElementsAre("/ip6/::1/udp/4001/quic-v1"));
  // A refresh every 5 s, as the address loop makes them, for half an hour.
  int in_last_ten_minutes = 0;
  // 360 ticks of 5 s make 1800 s. The first 240 ticks, 20 minutes, give the retry interval time to
  // grow to its ceiling; the last 120 ticks cover 600 s, so ten lookups there mean one a minute.
  for (int tick = 1; tick <= 360; ++tick) {
    // The clock moves before the refresh, because whether a failed family may be looked up again
    // depends on the time passed.
    clock_.Advance(5s);
    const int before = routes_->v6_lookups;
    BasicHostPeer::UpdateLocalIpAddr(*host_);
    if (tick > 240) in_last_ten_minutes += routes_->v6_lookups - before;
  }
  EXPECT_EQ(in_last_ten_minutes, 10);
  // 361 is the one lookup made while the host was built plus one for each of the 360 refreshes.
  EXPECT_EQ(routes_->v4_lookups, 361) << "a family that succeeds is looked up on every refresh";
  EXPECT_THAT(Texts(host_->AllAddrs()), ElementsAre("/ip6/::1/udp/4001/quic-v1"));
}

TEST_F(HostAddrsTest, MappedAddressesAndObservedPublicIPsBehindAPrivateGateway) {
  routes_->v4 = "10.0.0.5";
  net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  // Observations are keyed by the resolved interface address, whereas the NAT mappings below are
  // keyed by the listen address with 0.0.0.0. Mixing up the two keys would make the fake find
  // nothing.
  ids_->observedFor["/ip4/10.0.0.5/udp/4001/quic-v1"] = {"/ip4/1.2.3.4/udp/5555/quic-v1",
                                                         "/ip4/192.168.7.7/udp/1/quic-v1"};
  ids_->own = {"/ip4/5.6.7.8/udp/4001/quic-v1"};
  // The host owns the NAT manager, so the test keeps only a raw pointer to it, in a shared cell
  // that the factory fills during Build. The pointer is good only while the host keeps its
  // manager.
  auto nat = std::make_shared<FakeNATManager*>(nullptr);
  Build(std::vector<std::string>{"/ip4/127.0.0.1", "/ip4/10.0.0.5"},
        [nat](network::Network&) -> std::unique_ptr<NATManager> {
          auto m = std::make_unique<FakeNATManager>();
          *nat = m.get();
          return m;
        });
  (*nat)->mappings["/ip4/0.0.0.0/udp/4001/quic-v1"] = "/ip4/192.168.1.2/udp/40001/quic-v1";
  EXPECT_THAT(Texts(host_->AllAddrs()),
              ElementsAre("/ip4/1.2.3.4/udp/40001/quic-v1", "/ip4/10.0.0.5/udp/4001/quic-v1",
                          "/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/192.168.1.2/udp/40001/quic-v1"))
      << "the public observed IP joins the mapped port; the private observation and the "
         "confirmed observations do not count with a gateway";

  (*nat)->mappings["/ip4/0.0.0.0/udp/4001/quic-v1"] = "/ip4/44.1.2.3/udp/40001/quic-v1";
  // The same host is asked again, so the mapping is read on each query. The expected order follows
  // the numeric address bytes, not the text: 10, then 44, then 127.
  EXPECT_THAT(Texts(host_->AllAddrs()),
              ElementsAre("/ip4/10.0.0.5/udp/4001/quic-v1", "/ip4/44.1.2.3/udp/40001/quic-v1",
                          "/ip4/127.0.0.1/udp/4001/quic-v1"))
      << "a public mapping stands alone";
}

TEST_F(HostAddrsTest, WithoutAGatewayConfirmedObservationsJoinAndCircuitIsDropped) {
  routes_->v4 = "10.0.0.5";
  net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1", "/p2p-circuit"});
  // The second observation equals the resolved interface address and must appear once in the
  // result, not twice.
  ids_->own = {"/ip4/5.6.7.8/udp/4001/quic-v1", "/ip4/10.0.0.5/udp/4001/quic-v1"};
  Build(std::vector<std::string>{"/ip4/127.0.0.1", "/ip4/10.0.0.5"});
  EXPECT_THAT(Texts(host_->AllAddrs()),
              ElementsAre("/ip4/5.6.7.8/udp/4001/quic-v1", "/ip4/10.0.0.5/udp/4001/quic-v1",
                          "/ip4/127.0.0.1/udp/4001/quic-v1"));
  // Hole punching takes only the public address; the private and loopback ones are filtered out.
  EXPECT_THAT(Texts(BasicHostPeer::HolePunchAddrs(*host_)),
              ElementsAre("/ip4/5.6.7.8/udp/4001/quic-v1"));
}

TEST_F(HostAddrsTest, RelayAddressesReplacePublicOnesInAddrsOnlyWhilePrivate) {
  routes_->v4 = "10.0.0.5";
  net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  ids_->own = {"/ip4/5.6.7.8/udp/4001/quic-v1"};
  Build(std::vector<std::string>{"/ip4/127.0.0.1", "/ip4/10.0.0.5"});
  host_->SetAutoNat(
      std::make_shared<testing::FakeAutoNAT>(network::Reachability::ReachabilityPrivate));
  // This second call must have no effect. If it replaced the first AutoNAT, the host would count
  // as public and the relay checks below would lose their premise.
  host_->SetAutoNat(
      std::make_shared<testing::FakeAutoNAT>(network::Reachability::ReachabilityPublic));
  EXPECT_EQ(host_->GetAutoNat()->Status(), network::Reachability::ReachabilityPrivate)
      << "the first AutoNAT stays";
  host_->Start();

  const std::string relay =
      "/ip4/9.9.9.9/udp/1/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/"
      "p2p-circuit";
  auto emitter =
      host_->EventBus()->Emitter(event::EventType::Of<event::EvtAutoRelayAddrsUpdated>());
  ASSERT_TRUE(emitter.has_value()) << emitter.error();
  // The event is emitted again on every poll, so the test does not depend on the host having
  // subscribed before the first one.
  ASSERT_TRUE(Eventually([&] {
    std::ignore = (*emitter)->Emit(event::EvtAutoRelayAddrsUpdated{{Addr(relay)}});
    return host_->Addrs().front() == Addr(relay);
  }));
  EXPECT_THAT(Texts(host_->Addrs()), ElementsAre(relay, "/ip4/10.0.0.5/udp/4001/quic-v1",
                                                 "/ip4/127.0.0.1/udp/4001/quic-v1"));
  EXPECT_THAT(Texts(host_->AllAddrs()),
              ElementsAre("/ip4/5.6.7.8/udp/4001/quic-v1", "/ip4/10.0.0.5/udp/4001/quic-v1",
                          "/ip4/127.0.0.1/udp/4001/quic-v1"));
  EXPECT_THAT(Texts(BasicHostPeer::HolePunchAddrs(*host_)),
              ElementsAre("/ip4/5.6.7.8/udp/4001/quic-v1"));
}

TEST(HostCertHashTest, ListeningTransportAddsHashesAndNormalizeStripsThem) {
  log::testing::LogCapture logs;
  auto node = swarm::testing::NewLoopbackSwarm(/*listen=*/false);
  ASSERT_TRUE(node.has_value()) << node.error();
  ASSERT_TRUE(
      (*node)->swarm->AddTransport(std::make_shared<testing::FakeCertTransport>()).has_value());
  HostOpts opts;
  opts.EventBus = (*node)->bus;
  opts.InterfaceAddrs = testing::Interfaces(std::vector<std::string>{"/ip4/127.0.0.1"});
  auto h = NewHost((*node)->swarm, std::move(opts));
  ASSERT_TRUE(h.has_value()) << h.error();
  const std::string wt = "/ip4/1.2.3.4/udp/1/quic-v1/webtransport";
  const std::string hashes = testing::FakeCertTransport::kHashes;
  const std::string one = "/certhash/uEiAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string webrtc = "/ip4/1.2.3.4/udp/2/webrtc-direct";
  // Four inputs for four outcomes: a WebTransport address without a hash gains the transport's
  // hashes, one that has a hash is left alone, the WebRTC address comes back unchanged with a log
  // line, and plain QUIC passes through.
  const auto got = BasicHostPeer::AddCertHashes(
      **h, {Addr(wt), Addr(wt + one), Addr(webrtc), Addr("/ip4/1.2.3.4/udp/3/quic-v1")});
  EXPECT_THAT(Texts(got), ElementsAre(wt + hashes, wt + one, webrtc, "/ip4/1.2.3.4/udp/3/quic-v1"))
      << "an address with a hash keeps it";
  EXPECT_TRUE(logs.Contains("Couldn't add certhashes to multiaddr: " + webrtc));

  struct Case {
    std::string in;
    std::string want;
  };
  // Stripping depends on the protocol before the hash: WebTransport and WebRTC addresses lose
  // theirs, while a hash behind plain quic-v1 stays. An address without a hash comes back as it
  // was.
  const Case cases[] = {
      {wt + hashes, wt},
      {wt + one, wt},
      {webrtc + one, webrtc},
      {"/ip4/1.2.3.4/udp/1/quic-v1" + one, "/ip4/1.2.3.4/udp/1/quic-v1" + one},
      {wt, wt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*h)->NormalizeMultiaddr(Addr(c.in)).String(), c.want) << c.in;
  }
  ASSERT_TRUE((*h)->Close().has_value());
}

// Flattens an event's address list into sorted pairs, so the checks do not depend on the order in
// which the loop lists its updates.
std::vector<std::pair<std::string, event::AddrAction>> Actions(
    const std::vector<event::UpdatedAddress>& updates) {
  std::vector<std::pair<std::string, event::AddrAction>> out;
  for (const auto& u : updates) out.emplace_back(u.Address.String(), u.Action);
  std::sort(out.begin(), out.end());
  return out;
}

// The address loop on a manual clock: a test wakes it and counts its passes through identify.
class AddrLoopTest : public HostAddrsTest {
 protected:
  void StartLoop() {
    routes_->v4 = "192.0.2.10";
    net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
    // The wrapper stores into the network's recorded peerstore until a test sets refuse. It must
    // be in place before Build, so that the host writes its records through it.
    refusing_ = std::make_shared<testing::RefusingRecordsPeerstore>(net_->RecordedPtr());
    net_->ShowPeerstore(refusing_);
    Build(std::vector<std::string>{"/ip4/127.0.0.1", "/ip4/192.0.2.10"});
    // Subscribing before Start ensures that the first published set is not missed.
    auto sub =
        host_->EventBus()->Subscribe(event::EventType::Of<event::EvtLocalAddressesUpdated>());
    ASSERT_TRUE(sub.has_value()) << sub.error();
    sub_ = std::move(*sub);
    host_->Start();
  }
  // Takes the next event in order, waiting up to 10 s of real time, not of the manual clock. On a
  // timeout it records a failure and returns an empty event instead of ending the test.
  event::EvtLocalAddressesUpdated Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto e = sub_->Out().Pop(ctx);
    EXPECT_TRUE(e.has_value());
    if (!e) return {};
    return std::any_cast<event::EvtLocalAddressesUpdated>(*e);
  }
  // Wakes the loop and waits until it has computed its set again.
  void Pass() {
    // The count is read before the signal; read afterwards, it could already include the pass, and
    // the wait would then need another one.
    const int before = ids_->own_calls;
    host_->SignalAddressChange();
    // The count rises while the set is being computed, so Pass may return before the loop has
    // stored or published that set. Checks on the outcome need a wait of their own.
    ASSERT_TRUE(Eventually([&] { return ids_->own_calls > before; }));
  }
  std::shared_ptr<testing::RefusingRecordsPeerstore> refusing_;
  std::unique_ptr<event::Subscription> sub_;
};

TEST_F(AddrLoopTest, PublishesChangesOnlyAndMarksWhatStayed) {
  StartLoop();
  using event::AddrAction;
  using A = std::pair<std::string, AddrAction>;
  const auto first = Next();
  EXPECT_TRUE(first.Diffs);
  EXPECT_THAT(Actions(first.Current),
              ElementsAre(A{"/ip4/127.0.0.1/udp/4001/quic-v1", AddrAction::Added},
                          A{"/ip4/192.0.2.10/udp/4001/quic-v1", AddrAction::Added}));
  ASSERT_NE(first.SignedPeerRecord, nullptr);

  Pass();  // the same set: nothing to publish
  // Neither Pass nor a clock advance follows, so the test relies on the listener change itself to
  // wake the loop.
  net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/192.0.2.10/tcp/4002"});
  const auto second = Next();
  EXPECT_THAT(Actions(second.Current),
              ElementsAre(A{"/ip4/127.0.0.1/udp/4001/quic-v1", AddrAction::Maintained},
                          A{"/ip4/192.0.2.10/tcp/4002", AddrAction::Added},
                          A{"/ip4/192.0.2.10/udp/4001/quic-v1", AddrAction::Maintained}))
      << "the first event after the unchanged pass is this one";
  EXPECT_THAT(second.Removed, IsEmpty());
  // The signed record must carry the same three addresses as the event, and the peerstore checked
  // next must hold them too.
  auto rec = second.SignedPeerRecord->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error();
  EXPECT_EQ(dynamic_cast<const peer::PeerRecord&>(**rec).Addrs.size(), 3u);
  auto stored = net_->Peerstore()->Addrs(net_->LocalPeer());
  std::sort(stored.begin(), stored.end());
  EXPECT_THAT(Texts(stored),
              ElementsAre("/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/192.0.2.10/tcp/4002",
                          "/ip4/192.0.2.10/udp/4001/quic-v1"));

  net_->SetListening({"/ip4/192.0.2.10/tcp/4002"});
  const auto third = Next();
  EXPECT_THAT(Actions(third.Removed),
              ElementsAre(A{"/ip4/127.0.0.1/udp/4001/quic-v1", AddrAction::Removed},
                          A{"/ip4/192.0.2.10/udp/4001/quic-v1", AddrAction::Removed}));
  // Removed addresses must also leave the peerstore; otherwise the host would keep listing itself
  // under listeners that are gone.
  EXPECT_THAT(Texts(net_->Peerstore()->Addrs(net_->LocalPeer())),
              ElementsAre("/ip4/192.0.2.10/tcp/4002"));
}

TEST_F(AddrLoopTest, ARefusedRecordKeepsThePreviousSetSoTheNextPassPublishesTheChange) {
  log::testing::LogCapture logs;
  StartLoop();
  // Taking the first event here means the refusal affects only the later change and leaves the
  // queue empty for the check below.
  ASSERT_EQ(Next().Current.size(), 2u);
  refusing_->refuse = true;
  net_->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/192.0.2.10/tcp/4002"});
  Pass();
  // The log line shows that the refused pass got as far as storing. Without this wait the queue
  // could be empty merely because the loop was not done.
  EXPECT_TRUE(Eventually([&] {
    return logs.Contains("failed to persist signed peer record in peer store, err=datastore full");
  }));
  EXPECT_FALSE(sub_->Out().TryPop().has_value()) << "nothing is published without the record";
  refusing_->refuse = false;
  clock_.Advance(kAddrLoopPeriod);  // the tick, with no change since the refused pass
  const auto retried = Next();
  using A = std::pair<std::string, event::AddrAction>;
  // The action is Added, not Maintained, so the loop still compared against the set of two
  // addresses published before the refusal.
  EXPECT_THAT(Actions(retried.Current),
              ::testing::Contains(A{"/ip4/192.0.2.10/tcp/4002", event::AddrAction::Added}));
}

}  // namespace
}  // namespace p2p::basic
