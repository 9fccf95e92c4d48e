#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/config/config.h"
#include "p2p-stack/config/host.h"
#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/config/testing/spies.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"

namespace p2p::config {
namespace {

multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

// The settings AutoNAT makes of `opts` for `h`, as its New does.
autonat::config Applied(host::Host& h, const std::vector<autonat::Option>& opts) {
  autonat::config c;
  c.host = &h;
  for (const autonat::Option& opt : opts) EXPECT_TRUE(opt(c).has_value());
  return c;
}

// Every node gets AutoNAT; with the service on it also gets a dialer of its own, which the
// node's Close ends: Close joins the dialer's watcher, so a dialer left open would hang here.
TEST(AddAutoNATTest, EveryNodeGetsAutoNATAndTheServiceDialerEndsWithTheNode) {
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "with the service" : "client only");
    Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
    cfg.EnableService = service;
    cfg.ThrottleInterval = base::seconds(1);
    cfg.ThrottleGlobalLimit = 3;
    cfg.ThrottlePeerLimit = 1;
    std::shared_ptr<network::Network> dialer;
    cfg.NewAutoNAT = [&dialer](host::Host& h, std::vector<autonat::Option> opts) {
      dialer = Applied(h, opts).dialer;
      return autonat::New(h, std::move(opts));
    };
    auto node = cfg.NewNode();
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    auto* closable = dynamic_cast<closableBasicHost*>(node->get());
    ASSERT_NE(closable, nullptr);
    EXPECT_NE(closable->BasicHost()->GetAutoNat(), nullptr);
    ASSERT_EQ(dialer != nullptr, service);
    if (dialer) {
      EXPECT_NE(dialer->LocalPeer(), (*node)->ID());
      EXPECT_NE(dialer->Peerstore(), (*node)->Peerstore());
      EXPECT_TRUE(dialer->ListenAddresses().empty());
    }
    EXPECT_TRUE((*node)->Close().has_value());
    if (dialer) {
      EXPECT_TRUE(std::dynamic_pointer_cast<swarm::Swarm>(dialer)->Done()->IsFired());
    }
  }
}

// The limits alone pass nothing: without an interval AutoNAT keeps its own throttling.
TEST(AddAutoNATTest, ThrottleSettingsPassOnlyWithAnInterval) {
  const autonat::config defaults;
  struct Case {
    const char* name;
    base::Duration interval;
    int global, peer;
    base::Duration period, jitter;
  };
  const Case cases[] = {
      {"no interval",
       {},
       defaults.throttleGlobalMax,
       defaults.throttlePeerMax,
       defaults.throttleResetPeriod,
       defaults.throttleResetJitter},
      {"an interval", base::seconds(20), 7, 2, base::seconds(20), base::seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testing::PlainConfig({});
    cfg.ThrottleInterval = c.interval;
    cfg.ThrottleGlobalLimit = 7;
    cfg.ThrottlePeerLimit = 2;
    std::optional<autonat::config> seen;
    cfg.NewAutoNAT = [&seen](host::Host& h, std::vector<autonat::Option> opts) {
      seen = Applied(h, opts);
      return autonat::New(h, std::move(opts));
    };
    auto node = cfg.NewNode();
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->throttleGlobalMax, c.global);
    EXPECT_EQ(seen->throttlePeerMax, c.peer);
    EXPECT_EQ(seen->throttleResetPeriod, c.period);
    EXPECT_EQ(seen->throttleResetJitter, c.jitter);
    EXPECT_TRUE((*node)->Close().has_value());
  }
}

// A refused AutoNAT takes the started node down: its swarm, its host, and the service's dialer,
// which AutoNAT never came to own.
TEST(AddAutoNATTest, ARefusedAutoNATStopsTheNodeAndClosesItsHost) {
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "with the service" : "client only");
    Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
    cfg.EnableService = service;
    auto cmgr = std::make_shared<testing::SpyConnManager>();
    cfg.ConnManager = cmgr;
    std::shared_ptr<swarm::Swarm> node_swarm;
    cfg.UserGraphOptions.push_back(testing::CaptureSwarm(node_swarm));
    std::shared_ptr<network::Network> dialer;
    cfg.NewAutoNAT = [&dialer](host::Host& h, std::vector<autonat::Option> opts)
        -> base::Result<std::unique_ptr<autonat::AutoNAT>> {
      dialer = Applied(h, opts).dialer;
      return std::unexpected(base::Error("refused"));
    };
    auto node = cfg.NewNode();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().Message(), "autonat init failed: refused");
    ASSERT_NE(node_swarm, nullptr);
    EXPECT_TRUE(node_swarm->Done()->IsFired()) << "graph not stopped";
    EXPECT_EQ(cmgr->closes, 1) << "host not closed once";
    ASSERT_EQ(dialer != nullptr, service);
    if (dialer) {
      EXPECT_TRUE(std::dynamic_pointer_cast<swarm::Swarm>(dialer)->Done()->IsFired());
    }
  }
}

// A node on loopback only gives AutoNAT nothing to probe; what the address factory adds is
// filtered the same way.
TEST(AddAutoNATTest, AutoNATSeesPublicAddressesOnly) {
  auto node = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")}).NewNode();
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  auto h = dynamic_cast<closableBasicHost&>(**node).BasicHost();
  EXPECT_TRUE(publicAddrsFunc(h, nullptr)().empty());
  auto with_extra = publicAddrsFunc(h, [](std::vector<multiaddr::Multiaddr> addrs) {
    addrs.push_back(Addr("/ip4/192.168.1.5/udp/4001/quic-v1"));
    addrs.push_back(Addr("/ip4/1.2.3.4/udp/4001/quic-v1"));
    return addrs;
  });
  const auto got = with_extra();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].String(), "/ip4/1.2.3.4/udp/4001/quic-v1");
  EXPECT_TRUE((*node)->Close().has_value());
}

// Stands in for the AutoNAT v2 service: it keeps the dialer and, as the service does, closes it
// when the host closes the service.
class FakeAutoNATv2 final : public basic::AutoNATv2 {
 public:
  explicit FakeAutoNATv2(std::shared_ptr<host::Host> dialer) : dialer_(std::move(dialer)) {}
  base::Result<void> Start() override { return {}; }
  void Close() override { std::ignore = dialer_->Close(); }

 private:
  std::shared_ptr<host::Host> dialer_;
};

TEST(AutoNATv2DialerTest, HasItsOwnIdentityNeverListensAndEndsWithTheNode) {
  Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
  cfg.EnableAutoNATv2 = true;
  std::shared_ptr<host::Host> dialer;
  cfg.HostServices.NewAutoNATv2 =
      [&dialer](std::shared_ptr<host::Host>,
                std::shared_ptr<host::Host> d) -> base::Result<std::shared_ptr<basic::AutoNATv2>> {
    dialer = d;
    return std::make_shared<FakeAutoNATv2>(std::move(d));
  };
  auto node = cfg.NewNode();
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  ASSERT_NE(dialer, nullptr);
  EXPECT_NE(dialer->ID(), (*node)->ID());
  EXPECT_NE(dialer->Peerstore(), (*node)->Peerstore());
  EXPECT_TRUE(dialer->Network()->ListenAddresses().empty());
  // Close joins the dialer's watcher: it returns only once the dialer's graph has stopped.
  EXPECT_TRUE((*node)->Close().has_value());
}

// The WebRTC-direct listen function shares the QUIC listener's socket on exactly its udp4
// address and opens a socket of its own anywhere else.
TEST(UDPListenFuncTest, SharesTheQUICSocketOnlyOnItsAddress) {
  Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
  auto listen = std::make_shared<UDPListenFunc>();
  cfg.UserGraphOptions.push_back(graph::Invoke([listen](graph::Resolver& r) -> base::Result<void> {
    auto fn = r.Get<UDPListenFunc>();
    if (!fn) return std::unexpected(fn.error());
    *listen = *fn;
    return {};
  }));
  auto node = cfg.NewNode();
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  const auto addrs = (*node)->Network()->ListenAddresses();
  ASSERT_EQ(addrs.size(), 1u);
  const base::Endpoint quic_at = quicreuse::FromQuicMultiaddr(addrs[0]).value().first;

  auto shared = listen->Listen("udp4", quic_at);
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  EXPECT_EQ((*shared)->LocalAddr().String(), quic_at.String());

  auto own = listen->Listen("udp4", *base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_NE((*own)->LocalAddr().Port(), quic_at.Port());
  std::ignore = (*own)->Close();
  std::ignore = (*shared)->Close();
  EXPECT_TRUE((*node)->Close().has_value());
}

}  // namespace
}  // namespace p2p::config
