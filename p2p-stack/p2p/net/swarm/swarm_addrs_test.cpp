/*
 * Tests dial address preparation at two levels. The helper tests call the pure functions on parsed
 * text and compare the text of the result. The fixture tests build a real swarm over a fake DNS
 * lookup, an in-memory peerstore and scripted transports, seed addresses for one remote peer, and
 * check which come out of addrsForDial, which are reported with an error and which disappear
 * silently. Make builds the swarm and can be called again with other options; Prepare replaces the
 * peer's known addresses and runs the preparation once.
 */
#include "p2p-stack/p2p/net/swarm/swarm_addrs.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/multiaddr/testing/fake_dns_lookup.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"
#include "p2p-stack/p2p/net/swarm/madns_resolver.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/testing/dial_transport.h"
#include "p2p-stack/p2p/net/swarm/testing/fake_listener.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
using testing::DialTransport;
using namespace std::chrono_literals;

Multiaddr Addr(const std::string& text) {
  // A text that does not parse fails the test but does not stop it; the caller carries on with an
  // empty address.
  auto a = Multiaddr::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Multiaddr());
}

std::vector<Multiaddr> Addrs(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  for (const std::string& t : texts) out.push_back(Addr(t));
  return out;
}

std::vector<std::string> Texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const Multiaddr& a : addrs) out.push_back(a.String());
  return out;
}

TEST(DialAddrHelpersTest, LowPriorityAddressesLoseOnTheSameIPAndPort) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Both input orders appear, since the better address may come before or after the one it
  // replaces. The third case differs only in port and the fifth only in IP, and either difference
  // is enough to keep both addresses.
  const Case cases[] = {
      {{"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", "/ip4/1.2.3.4/udp/1/quic-v1"},
       {"/ip4/1.2.3.4/udp/1/quic-v1"}},
      {{"/ip4/1.2.3.4/udp/1/quic", "/ip4/1.2.3.4/udp/1/quic-v1"}, {"/ip4/1.2.3.4/udp/1/quic-v1"}},
      {{"/ip4/1.2.3.4/udp/2/quic-v1/webtransport", "/ip4/1.2.3.4/udp/1/quic-v1"},
       {"/ip4/1.2.3.4/udp/2/quic-v1/webtransport", "/ip4/1.2.3.4/udp/1/quic-v1"}},
      {{"/ip4/1.2.3.4/tcp/1/ws", "/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/1/wss"},
       {"/ip4/1.2.3.4/tcp/1"}},
      {{"/ip4/1.2.3.4/tcp/1/ws", "/ip4/5.6.7.8/tcp/1"},
       {"/ip4/1.2.3.4/tcp/1/ws", "/ip4/5.6.7.8/tcp/1"}},
      // Without an IP there is nothing to compare.
      {{"/dns4/a.example/tcp/1/ws", "/dns4/a.example/tcp/1"},
       {"/dns4/a.example/tcp/1/ws", "/dns4/a.example/tcp/1"}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Texts(filterLowPriorityAddresses(Addrs(tc.in))), tc.out) << tc.in.front();
  }
}

TEST(DialAddrHelpersTest, AddressClasses) {
  EXPECT_TRUE(isQUICDraft29Addr(Addr("/ip6/::1/udp/1/quic")));
  // Four components, so the exact length of three rules it out although it starts with IP, udp and
  // quic.
  EXPECT_FALSE(isQUICDraft29Addr(Addr("/ip4/1.2.3.4/udp/1/quic/webtransport")));
  EXPECT_FALSE(isQUICDraft29Addr(Addr("/ip4/1.2.3.4/udp/1/quic-v1")));
  EXPECT_TRUE(isUnspecifiedAddr(Addr("/ip4/0.0.0.0/tcp/1")));
  EXPECT_TRUE(isUnspecifiedAddr(Addr("/ip6/::/tcp/1")));
  EXPECT_FALSE(isUnspecifiedAddr(Addr("/ip4/0.0.0.1/tcp/1")));
  // The zone comes first here, so this passes only if the check looks past it to the IP.
  EXPECT_TRUE(isIP6LinkLocalAddr(Addr("/ip6zone/eth0/ip6/fe80::1/tcp/1")));
  EXPECT_TRUE(isIP6LinkLocalAddr(Addr("/ip6/ff02::1/udp/1")));
  EXPECT_FALSE(isIP6LinkLocalAddr(Addr("/ip6/2001:db8::1/tcp/1")));
  // The second input is nothing but a peer component, so its expected text is empty; the entry
  // itself stays in the list.
  EXPECT_EQ(Texts(stripP2PComponent(
                Addrs({"/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
                       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"}))),
            (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", ""}));
}

TEST(DialAddrHelpersTest, ChainedStagesShareOneOutputLimit) {
  // "/dns4/..." addresses expand to `limit` copies of themselves numbered by port; a name
  // "fail.example" fails.
  const resolverStage expand{
      startsWithDNSComponent,
      [](const base::Context&, const Multiaddr& a,
         int limit) -> base::Result<std::vector<Multiaddr>> {
        if (a.String().find("fail") != std::string::npos) {
          return std::unexpected(base::Error("no such host"));
        }
        std::vector<Multiaddr> out;
        // 150 is more than the limit of 100 used below, so in these cases the limit passed in
        // decides how many addresses come out.
        for (int i = 0; i < std::min(limit, 150); ++i) {
          out.push_back(Addr(fmt::format("/ip4/10.0.0.{}/tcp/{}", i % 250, i)));
        }
        return out;
      }};
  struct Case {
    std::vector<std::string> in;
    size_t out;
    size_t errors;
  };
  // In the second case the name fills the output with 100 and the plain address still passes,
  // giving 101. In the third the plain address comes first, so the stage is offered 99 and the
  // total is 100. In the fourth the second name finds the output full, which ends the stage before
  // the plain address is reached. In the last the failed name costs only itself.
  const Case cases[] = {
      {{"/dns4/big.example/tcp/1"}, 100, 0},
      // Addresses that need no resolution pass whatever the count.
      {{"/dns4/big.example/tcp/1", "/ip4/1.2.3.4/tcp/1"}, 101, 0},
      {{"/ip4/1.2.3.4/tcp/1", "/dns4/big.example/tcp/1"}, 100, 0},
      // Once the output is full, the rest of the stage's input is dropped.
      {{"/dns4/big.example/tcp/1", "/dns4/other.example/tcp/1", "/ip4/1.2.3.4/tcp/1"}, 100, 0},
      {{"/dns4/fail.example/tcp/1", "/ip4/1.2.3.4/tcp/1"}, 1, 1},
  };
  for (const Case& tc : cases) {
    auto [out, errs] = chainResolvers(base::Background(), Addrs(tc.in), kMaximumResolvedAddresses,
                                      std::span(&expand, 1));
    EXPECT_EQ(out.size(), tc.out) << fmt::format("{}", fmt::join(tc.in, " "));
    EXPECT_EQ(errs.size(), tc.errors);
  }
}

// Owns everything the swarm is built from. swarm_ is declared last, so it is destroyed first,
// while the clock, bus, peerstore and transports still exist.
class SwarmAddrsTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(std::vector<Option> opts) {
    // Releases the previous swarm before a new one is built on the same peerstore, bus and
    // transports.
    swarm_.reset();
    opts.push_back(WithClock(clock_));
    opts.push_back(WithMultiaddrResolver(
        std::make_shared<ResolverFromMaDNS>(std::make_shared<multiaddr::Resolver>(lookup_))));
    auto s =
        NewSwarm(peer::ID::FromBytes(base::Bytes{1, 2, 3}), peerstore_, *bus_, std::move(opts));
    // A fatal assertion leaves only Make, not the test that called it.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    swarm_ = *s;
    ASSERT_TRUE(swarm_->AddTransport(tcp_));
    ASSERT_TRUE(swarm_->AddTransport(quic_));
  }

  addrsForDialResult Prepare(const std::vector<std::string>& known) {
    // addrsForDial writes its results back to the peerstore, so without clearing, one call's
    // addresses would be input to the next.
    peerstore_->ClearAddrs(remote_);
    for (const std::string& a : known) peerstore_->AddAddr(remote_, Addr(a), base::hours(1));
    return swarm_->addrsForDial(base::Background(), remote_);
  }

  base::ManualClock clock_;
  std::shared_ptr<multiaddr::testing::FakeLookup> lookup_ =
      std::make_shared<multiaddr::testing::FakeLookup>();
  std::shared_ptr<event::Bus> bus_ = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peerstore_ = pstoremem::NewPeerstore().value();
  std::shared_ptr<DialTransport> tcp_ =
      std::make_shared<DialTransport>(clock_, std::vector<int>{multiaddr::kTcp});
  std::shared_ptr<DialTransport> quic_ =
      std::make_shared<DialTransport>(clock_, std::vector<int>{multiaddr::kQuicV1});
  const peer::ID remote_ = *peer::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  std::shared_ptr<Swarm> swarm_;
};

TEST_F(SwarmAddrsTest, NamesResolveToAtMostAHundredAddresses) {
  std::vector<std::string> records;
  for (int i = 0; i < 150; ++i) {
    records.push_back(fmt::format("dnsaddr=/ip4/10.1.{}.{}/tcp/1", i / 100, i % 100));
    lookup_->ips["big.example"].push_back(
        base::Bytes{10, 2, static_cast<uint8_t>(i / 100), static_cast<uint8_t>(i % 100)});
  }
  lookup_->txt["_dnsaddr.many.example"] = records;
  // The two names take different routes to the same limit: the first is expanded by the dnsaddr
  // stage, the second by the DNS component stage at the end of the chain.
  for (const char* known : {"/dnsaddr/many.example", "/dns4/big.example/tcp/1"}) {
    addrsForDialResult r = Prepare({known});
    ASSERT_FALSE(r.err) << known << ": " << r.err->Message();
    EXPECT_EQ(r.addrs.size(), 100u) << known;
    // Those worth dialling go to the peerstore for a while.
    EXPECT_EQ(peerstore_->Addrs(remote_).size(), 101u);
  }
}

TEST_F(SwarmAddrsTest, AddressesLeftOutAndWhy) {
  // Of the six, one is dialable and two get an error. The other three leave no trace: the
  // unspecified address, the link-local one, and the WebTransport address that loses to plain QUIC
  // v1 on the same IP and port.
  auto r = Prepare({"/ip4/1.2.3.4/udp/1/quic", "/ip4/0.0.0.0/tcp/1", "/ip6/fe80::1/tcp/1",
                    "/ip4/1.2.3.4/udp/2/quic-v1/webtransport", "/ip4/1.2.3.4/udp/2/quic-v1",
                    "/ip4/1.2.3.4/sctp/1"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Texts(r.addrs), std::vector<std::string>{"/ip4/1.2.3.4/udp/2/quic-v1"});
  ASSERT_EQ(r.addrErrs.size(), 2u);
  // Errors follow the sorted list rather than the input, so sctp comes ahead of udp although it
  // was given last.
  EXPECT_EQ(r.addrErrs[0].Address.String(), "/ip4/1.2.3.4/sctp/1");
  EXPECT_TRUE(r.addrErrs[0].Cause.Is(ErrNoTransport));
  EXPECT_EQ(r.addrErrs[1].Address.String(), "/ip4/1.2.3.4/udp/1/quic");
  EXPECT_EQ(r.addrErrs[1].Cause.Message(),
            "QUIC draft-29 has been removed, QUIC (RFC 9000) is accessible with /quic-v1");
  // The draft-29 error has its own message but still matches ErrNoTransport, so callers testing
  // for the general error need no special case.
  EXPECT_TRUE(r.addrErrs[1].Cause.Is(ErrNoTransport));
  EXPECT_TRUE(r.addrErrs[1].ToError().Is(ErrNoTransport));
}

TEST_F(SwarmAddrsTest, NothingUsableOrNothingKnown) {
  // With no known addresses the preparation ends before any resolving or filtering, which is why
  // this error differs from the one below.
  auto none = Prepare({});
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(none.err->Is(ErrNoAddresses));
  auto bad = Prepare({"/ip4/0.0.0.0/tcp/1", "/ip4/1.2.3.4/udp/1/quic"});
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err->Is(ErrNoGoodAddresses));
  // Two addresses were dropped but only the QUIC one is reported; the unspecified address is
  // removed silently.
  EXPECT_EQ(bad.addrErrs.size(), 1u);
}

TEST_F(SwarmAddrsTest, BlackHoledAddressesAreListed) {
  std::shared_ptr<BlackHoleSuccessCounter> udp = BlackHoleSuccessCounter::New(3, 1, "UDP").value();
  // Three failures are enough to put this counter into the blocked state, as the assertion below
  // confirms before the swarm uses it.
  for (int i = 0; i < 3; ++i) udp->RecordResult(false);
  ASSERT_EQ(udp->State(), BlackHoleState::Blocked);
  // The fixture's swarm was built without this counter, so it is replaced by one that has it.
  Make({WithUDPBlackHoleSuccessCounter(udp)});
  auto r = Prepare({"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/1.2.3.4/tcp/1"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Texts(r.addrs), std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"});
  ASSERT_EQ(r.addrErrs.size(), 1u);
  EXPECT_EQ(r.addrErrs[0].Address.String(), "/ip4/1.2.3.4/udp/1/quic-v1");
  EXPECT_EQ(r.addrErrs[0].Cause.Message(), "dial refused because of black hole");
  // Asking counts as a request too: the third one in a window of three probes.
  EXPECT_FALSE(swarm_->CanDial(remote_, Addr("/ip4/1.2.3.4/udp/1/quic-v1")));
  // The same question now gets the opposite answer. Prepare was the first request and the CanDial
  // above the second, both refused; this third one is let through as a probe.
  EXPECT_TRUE(swarm_->CanDial(remote_, Addr("/ip4/1.2.3.4/udp/1/quic-v1")));
  // The counter covers UDP only, so TCP is not affected.
  EXPECT_TRUE(swarm_->CanDial(remote_, Addr("/ip4/1.2.3.4/tcp/1")));
}

TEST_F(SwarmAddrsTest, OwnListenAddressIsDialToSelf) {
  const std::string own = "/ip4/1.2.3.4/udp/1/quic-v1/webtransport";
  // The fixture's own transports are only scripted for dialling; this one can listen, which gives
  // the swarm an address of its own to recognise.
  ASSERT_TRUE(swarm_->AddTransport(std::make_shared<testing::FakeListenTransport>(
      testing::FakeListenTransportOptions{.protocols = {multiaddr::kWebTransport}})));
  const std::vector<Multiaddr> listen{Addr(own)};
  ASSERT_TRUE(swarm_->Listen(listen));
  // No plain QUIC v1 address on the same IP and port is included, since that would remove the
  // WebTransport one as low priority before the check against own addresses.
  auto r = Prepare({own, "/ip4/1.2.3.4/tcp/1"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Texts(r.addrs), std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"});
  ASSERT_EQ(r.addrErrs.size(), 1u);
  EXPECT_EQ(r.addrErrs[0].Address.String(), own);
  EXPECT_TRUE(r.addrErrs[0].Cause.Is(ErrDialToSelf));
}

TEST_F(SwarmAddrsTest, TheSameAddressWithAndWithoutPeerComponentIsDialledOnce) {
  // The clock is manual and this test does not advance it, so the ranker must not put a delay
  // before the dial.
  Make({WithDialRanker(NoDelayDialRanker)});
  const std::string plain = "/ip4/1.2.3.4/tcp/1";
  // The two forms become equal only after the peer component is stripped, which is why stripping
  // has to come before duplicates are removed.
  for (const std::string& a : {plain, plain + "/p2p/" + remote_.String()}) {
    peerstore_->AddAddr(remote_, Addr(a), base::hours(1));
  }
  tcp_->Answer(plain, testing::DialOutcome::Connect(remote_));
  auto c = swarm_->DialPeer(base::Background(), remote_);
  ASSERT_TRUE(c) << c.error().Message();
  // The count is the point of the test: a second entry would mean the two forms had been treated
  // as different addresses.
  ASSERT_EQ(tcp_->Dials().size(), 1u);
  EXPECT_EQ(tcp_->Dials()[0].addr, plain);
}

}  // namespace
}  // namespace p2p::swarm
