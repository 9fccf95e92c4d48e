#include "p2p-stack/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/full_io.h"
#include "base/unique_fd.h"
#include "p2p-stack/config/host.h"
#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/config/testing/spies.h"
#include "p2p-stack/core/sec/insecure/insecure.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/security/noise/transport.h"
#include "p2p-stack/p2p/security/tls/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"
#include "quic/metrics/connection_tracer.h"

namespace p2p::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr base::Duration kWatchdog = base::seconds(20);

multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

// Binds `type` on 127.0.0.1:`port` (0: any); the port bound, or 0 when the bind failed.
uint16_t BindLoopback(int type, uint16_t port, base::UniqueFd* keep = nullptr) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return 0;
  socklen_t len = sizeof(sa);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  if (keep) *keep = std::move(fd);
  return ntohs(sa.sin_port);
}

// A port free for both TCP and UDP on 127.0.0.1 at the time of the call.
uint16_t FreePort() {
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = BindLoopback(SOCK_STREAM, 0);
    if (port != 0 && BindLoopback(SOCK_DGRAM, port) == port) return port;
  }
  return 0;
}

// Nodes built from a directly filled record, over TCP and over QUIC: the listener answers an
// echo stream of a dial-only node that knows it only by one address.
TEST(NewNodeTest, PlainNodesOnLoopbackConnectAndOpenAStream) {
  auto listener =
      testing::PlainConfig({Addr("/ip4/127.0.0.1/tcp/0"), Addr("/ip4/127.0.0.1/udp/0/quic-v1")})
          .NewNode();
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  (*listener)->SetStreamHandler("/echo/1.0.0", [](std::shared_ptr<network::Stream> s) {
    std::array<uint8_t, 5> buf{};
    if (base::ReadFull(*s, buf) && base::WriteFull(*s, buf)) std::ignore = s->CloseWrite();
  });
  const auto addrs = (*listener)->Network()->ListenAddresses();
  ASSERT_EQ(addrs.size(), 2u);

  for (const multiaddr::Multiaddr& addr : addrs) {
    SCOPED_TRACE(addr.String());
    auto dialer = testing::PlainConfig({}).NewNode();
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    EXPECT_TRUE((*dialer)->Network()->ListenAddresses().empty()) << "dial-only";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    ASSERT_TRUE((*dialer)->Connect(ctx, {.ID = (*listener)->ID(), .Addrs = {addr}}).has_value());
    auto s = (*dialer)->NewStream(ctx, (*listener)->ID(), {"/echo/1.0.0"});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(base::WriteFull(**s, hello).has_value());
    base::Bytes back(5);
    ASSERT_TRUE(base::ReadFull(**s, back).has_value());
    EXPECT_EQ(back, hello);
    std::ignore = (*s)->Close();
    EXPECT_TRUE((*dialer)->Close().has_value());
  }
  EXPECT_TRUE((*listener)->Close().has_value());
  EXPECT_TRUE((*listener)->Close().has_value()) << "a second close does nothing";
}

TEST(NewNodeTest, EveryListenAddressFailingFailsTheNode) {
  base::UniqueFd tcp_blocker, udp_blocker;
  const uint16_t tcp_port = BindLoopback(SOCK_STREAM, 0, &tcp_blocker);
  ASSERT_EQ(::listen(tcp_blocker.get(), 1), 0);
  const uint16_t udp_port = BindLoopback(SOCK_DGRAM, 0, &udp_blocker);
  auto node = testing::PlainConfig({Addr(fmt::format("/ip4/127.0.0.1/tcp/{}", tcp_port)),
                                    Addr(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", udp_port))})
                  .NewNode();
  ASSERT_FALSE(node.has_value());
  EXPECT_THAT(node.error().Message(), HasSubstr("failed to listen on any addresses: "));
}

// A start that fails after the swarm listened on a fixed port leaves no socket on it: a node
// rebuilt on the same port a moment later must be able to listen.
TEST(NewNodeTest, FailedStartReleasesTheListenPorts) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const std::vector<multiaddr::Multiaddr> fixed = {
      Addr(fmt::format("/ip4/127.0.0.1/tcp/{}", port)),
      Addr(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port))};
  Config cfg = testing::PlainConfig(fixed);
  // A reference to the host that outlives the failed build, as any holder of a part may keep:
  // only an explicit close, not the graph's destruction, may be what frees the ports.
  std::shared_ptr<host::Host> kept;
  cfg.UserGraphOptions.push_back(graph::Invoke([&kept](graph::Resolver& r) -> base::Result<void> {
    auto h = r.Get<std::shared_ptr<host::Host>>();
    if (!h) return std::unexpected(h.error());
    kept = *h;
    r.lifecycle().Append({.OnStart = []() -> base::Result<void> {
                            return std::unexpected(base::Error("late start failure"));
                          },
                          .OnStop = {}});
    return {};
  }));
  auto failed = cfg.NewNode();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "late start failure");

  EXPECT_EQ(BindLoopback(SOCK_STREAM, port), port) << "TCP port still held";
  EXPECT_EQ(BindLoopback(SOCK_DGRAM, port), port) << "UDP port still held";
  auto rebuilt = testing::PlainConfig(fixed).NewNode();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
  EXPECT_EQ((*rebuilt)->Network()->ListenAddresses().size(), 2u);
  EXPECT_TRUE((*rebuilt)->Close().has_value());
}

}  // namespace
}  // namespace p2p::config

namespace p2p::config {
namespace {

TEST(MakeSwarmTest, DialTimeoutAndBlackHoleCountersComeFromTheRecord) {
  auto udp = swarm::BlackHoleSuccessCounter::New(10, 2, "UDP").value();
  auto ipv6 = swarm::BlackHoleSuccessCounter::New(10, 2, "IPv6").value();
  struct Case {
    const char* name;
    base::Duration timeout;
    std::shared_ptr<swarm::BlackHoleSuccessCounter> udp, ipv6;
    base::Duration want_timeout;
  };
  // An absent counter must turn that detection off, not leave the swarm's own {100, 5} in place.
  const Case cases[] = {
      {"nothing set", {}, nullptr, nullptr, swarm::kDefaultDialTimeout},
      {"a timeout and both counters", base::seconds(3), udp, ipv6, base::seconds(3)},
      {"the UDP counter alone", {}, udp, nullptr, swarm::kDefaultDialTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testing::PlainConfig({});
    cfg.DialTimeout = c.timeout;
    cfg.UDPBlackHoleSuccessCounter = c.udp;
    cfg.IPv6BlackHoleSuccessCounter = c.ipv6;
    auto bus = eventbus::NewBus();
    auto s = cfg.makeSwarm(*bus, /*enable_metrics=*/false);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->DialTimeout(), c.want_timeout);
    EXPECT_EQ((*s)->UDPBlackHoleSuccessCounter(), c.udp);
    EXPECT_EQ((*s)->IPv6BlackHoleSuccessCounter(), c.ipv6);
    EXPECT_TRUE((*s)->Close().has_value());
    EXPECT_TRUE(cfg.Peerstore->Close().has_value());
  }
}

// The QUIC socket manager's stop hook looks whether the swarm is closed by then; the host's close
// shows through its connection manager, the first thing it closes.
TEST(NewNodeTest, CloseStopsTheSwarmThenTheQUICManagerThenClosesTheHostOnce) {
  Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
  std::vector<std::string> steps;
  std::shared_ptr<swarm::Swarm> node_swarm;
  cfg.QUICReuse.push_back(graph::Provide<std::shared_ptr<quicreuse::ConnManager>>(
      [&steps, &node_swarm, key = cfg.PeerKey](
          graph::Resolver& r) -> base::Result<std::shared_ptr<quicreuse::ConnManager>> {
        auto m = quicreuse::NewConnManager(PrivKeyToStatelessResetKey(*key).value(),
                                           PrivKeyToTokenGeneratorKey(*key).value(), {});
        if (!m) return m;
        std::shared_ptr<quicreuse::ConnManager> manager = *m;
        r.lifecycle().Append(
            {.OnStart = {}, .OnStop = [&steps, &node_swarm, manager]() -> base::Result<void> {
               steps.push_back(node_swarm->Done()->IsFired() ? "quic, swarm closed"
                                                             : "quic, swarm open");
               return manager->Close();
             }});
        return manager;
      }));
  cfg.UserGraphOptions.push_back(testing::CaptureSwarm(node_swarm));
  auto cmgr = std::make_shared<testing::SpyConnManager>();
  cmgr->on_close = [&steps] { steps.push_back("host"); };
  cfg.ConnManager = cmgr;

  auto node = cfg.NewNode();
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  ASSERT_NE(node_swarm, nullptr);
  EXPECT_TRUE((*node)->Close().has_value());
  EXPECT_TRUE((*node)->Close().has_value());
  EXPECT_THAT(steps, ElementsAre("quic, swarm closed", "host"));
  EXPECT_EQ(cmgr->closes, 1);
}

// Knows the addresses of one peer and counts the questions.
class FakeRouter final : public routed::Routing {
 public:
  explicit FakeRouter(peer::AddrInfo known) : known_(std::move(known)) {}
  base::Result<peer::AddrInfo> FindPeer(const base::Context&, const peer::ID& p) override {
    ++asked;
    if (p != known_.ID) return std::unexpected(base::Error("routing: not found"));
    return known_;
  }
  std::atomic<int> asked = 0;

 private:
  const peer::AddrInfo known_;
};

// A node with a peer router connects to a peer it knows only by ID.
TEST(NewNodeTest, ARoutedNodeFindsPeersThroughItsRouter) {
  auto listener = testing::PlainConfig({Addr("/ip4/127.0.0.1/tcp/0")}).NewNode();
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto router = std::make_shared<FakeRouter>(
      peer::AddrInfo{.ID = (*listener)->ID(), .Addrs = (*listener)->Network()->ListenAddresses()});
  Config cfg = testing::PlainConfig({});
  std::shared_ptr<host::Host> given;
  cfg.Routing =
      [&given,
       router](std::shared_ptr<host::Host> h) -> base::Result<std::shared_ptr<routed::Routing>> {
    given = std::move(h);
    return router;
  };
  auto node = cfg.NewNode();
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  auto* closable = dynamic_cast<closableRoutedHost*>(node->get());
  ASSERT_NE(closable, nullptr);
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->ID(), (*node)->ID()) << "the router is made for the node's own host";

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  ASSERT_TRUE((*node)->Connect(ctx, {.ID = (*listener)->ID(), .Addrs = {}}).has_value());
  EXPECT_EQ(router->asked, 1);
  EXPECT_EQ((*node)->Network()->Connectedness((*listener)->ID()),
            network::Connectedness::Connected);
  EXPECT_TRUE((*node)->Close().has_value());
  EXPECT_TRUE((*listener)->Close().has_value());
}

TEST(NewNodeTest, ARefusedRouterFailsTheNode) {
  Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/tcp/0")});
  std::shared_ptr<swarm::Swarm> node_swarm;
  cfg.Routing =
      [&node_swarm](
          std::shared_ptr<host::Host> h) -> base::Result<std::shared_ptr<routed::Routing>> {
    node_swarm = std::dynamic_pointer_cast<swarm::Swarm>(h->Network());
    return std::unexpected(base::Error("no router"));
  };
  auto node = cfg.NewNode();
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().Message(), "no router");
  ASSERT_NE(node_swarm, nullptr);
  EXPECT_TRUE(node_swarm->Done()->IsFired()) << "the half-built node is taken down";
}

// The hole-punching service is made from the record's own options, without a constructor of the
// caller's: a refusing option fails the node with the host's text.
TEST(NewNodeTest, HolePunchingUsesTheRecordsOptions) {
  struct Case {
    const char* name;
    std::vector<holepunch::Option> opts;
    const char* error;
  };
  const Case cases[] = {
      {"no options", {}, nullptr},
      {"a refusing option",
       {[](holepunch::Settings&) -> base::Result<void> {
         return std::unexpected(base::Error("bad option"));
       }},
       "failed to create hole punch service: bad option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
    cfg.EnableHolePunching = true;
    cfg.HolePunchingOptions = c.opts;
    auto node = cfg.NewNode();
    if (c.error) {
      ASSERT_FALSE(node.has_value());
      EXPECT_EQ(node.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    EXPECT_TRUE((*node)->Close().has_value());
  }
}

// With metrics on, the swarm, the resource manager, AutoNAT and hole punching record into the
// record's registry; with them off only the event bus does, which has its tracer either way.
TEST(NewNodeTest, MetricsReachTheRecordsRegistryOnlyWhenOn) {
  struct Collector {
    const char* name;
    bool only_when_on;
  };
  const Collector collectors[] = {
      {"libp2p_eventbus_events_emitted_total", false},
      {"libp2p_swarm_connections_opened_total", true},
      {"libp2p_rcmgr_connections", true},
      {"libp2p_autonat_reachability_status", true},
      {"libp2p_holepunch_direct_dials_total", true},
  };
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "metrics off" : "metrics on");
    base::metrics::Registerer registry;
    Config cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
    cfg.DisableMetrics = disable;
    cfg.MetricsRegisterer = &registry;
    cfg.EnableHolePunching = true;
    auto node = cfg.NewNode();
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    for (const Collector& c : collectors) {
      EXPECT_EQ(registry.Find(c.name) != nullptr, !disable || !c.only_when_on) << c.name;
    }
    EXPECT_TRUE((*node)->Close().has_value());
  }
}

// The QUIC metrics of a node go to its registry: its dialled connection counts as started.
TEST(NewNodeTest, QUICMetricsCountInTheNodesRegistryOnlyWhenOn) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "metrics off" : "metrics on");
    base::metrics::Registerer registry;
    Config listen_cfg = testing::PlainConfig({Addr("/ip4/127.0.0.1/udp/0/quic-v1")});
    listen_cfg.DisableMetrics = disable;
    listen_cfg.MetricsRegisterer = &registry;
    auto listener = listen_cfg.NewNode();
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    Config dial_cfg = testing::PlainConfig({});
    dial_cfg.DisableMetrics = disable;
    dial_cfg.MetricsRegisterer = &registry;
    auto dialer = dial_cfg.NewNode();
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();

    // The collectors are the process's own: a scratch registry reads them before the node
    // registers them in its own.
    base::metrics::Registerer scratch;
    std::ignore = ::quic::metrics::NewClientConnectionTracerWithRegisterer(scratch);
    auto started = [](base::metrics::Registerer& r) {
      auto c = std::dynamic_pointer_cast<base::metrics::CounterVec>(
          r.Find("velmor_connections_started_total"));
      return c ? c->Value({"outgoing"}) : -1;
    };
    const double before = started(scratch);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    ASSERT_TRUE((*dialer)
                    ->Connect(ctx, {.ID = (*listener)->ID(),
                                    .Addrs = (*listener)->Network()->ListenAddresses()})
                    .has_value());
    if (disable) {
      for (const auto& c : registry.Gather()) {
        EXPECT_FALSE(c->FullName().starts_with("velmor_")) << c->FullName();
      }
    } else {
      EXPECT_EQ(started(registry) - before, 1);
    }
    EXPECT_TRUE((*dialer)->Close().has_value());
    EXPECT_TRUE((*listener)->Close().has_value());
  }
}

}  // namespace
}  // namespace p2p::config
