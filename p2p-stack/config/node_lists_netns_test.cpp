// The option lists of the agent's nodes, each ending in the defaults, built and run inside
// namespaces of the test's own: NAT port mapping searches whatever network a node sits on. The
// data plane's list, which adds the plane's address filter, is run by the data plane's own tests.
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "base/testing/process_counts.h"
#include "p2p-stack/config/defaults.h"
#include "p2p-stack/config/service_limits.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"
#include "p2p-stack/p2p/net/connmgr/connmgr.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"
#include "p2p-stack/p2p/security/tls/transport.h"

namespace p2p {
namespace {

using base::testing::Eventually;
using base::testing::NoDescriptorLeft;
using base::testing::NoSocketOrThreadLeft;
using base::testing::ProcessCounts;
using ::testing::UnorderedElementsAre;

constexpr int kPort = 4343;
constexpr base::Duration kWatchdog = base::seconds(20);

class NoEvents final : public holepunch::EventTracer {
 public:
  void Trace(const holepunch::Event&) override {}
};

std::shared_ptr<swarm::BlackHoleSuccessCounter> Counter(const char* name) {
  return swarm::BlackHoleSuccessCounter::New(1, 0, name).value();
}

// The control plane's list, FillDefaults left to New.
std::vector<Option> ControlPlaneList() {
  return {
      ResourceManager(std::make_shared<network::NullResourceManager>()),
      ListenAddrStrings({fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", kPort)}),
      Identity(crypto::GenerateEd25519Key(crypto::SecureRandom).value().priv),
      Security(tls::kID, TLSSecurity()),
      DefaultYamuxMuxer(),
      EnableQUICDatagrams(),
      NATPortMap(),
      EnableNATService(),
      EnableHolePunching({holepunch::WithTracer(std::make_shared<NoEvents>())}),
      WithDialTimeout(base::seconds(5)),
      EnableRelay(),
      UDPBlackHoleSuccessCounter(Counter("UDP")),
  };
}

std::vector<Option> IdentityList() { return {}; }
std::vector<Option> MDNSList() { return {NATPortMap()}; }
std::vector<Option> RelayDiscoveryList() {
  return {NATPortMap(), ResourceManager(std::make_shared<network::NullResourceManager>()),
          UDPBlackHoleSuccessCounter(Counter("UDP")), UDPBlackHoleSuccessCounter(Counter("TCP"))};
}

std::shared_ptr<swarm::Swarm> SwarmOf(const host::Host& h) {
  return std::dynamic_pointer_cast<swarm::Swarm>(h.Network());
}

std::vector<std::string> ListenTexts(const host::Host& h) {
  std::vector<std::string> out;
  for (const auto& a : h.Network()->ListenAddresses()) out.push_back(a.String());
  return out;
}

// The listen addresses with every port the system chose written as "P".
std::vector<std::string> ListenShapes(const host::Host& h) {
  static const std::regex port("/(tcp|udp)/[1-9][0-9]*");
  std::vector<std::string> out = ListenTexts(h);
  for (std::string& text : out) text = std::regex_replace(text, port, "/$1/P");
  return out;
}

struct CounterShape {
  int n;
  int min_successes;
  std::string name;
  friend bool operator==(const CounterShape&, const CounterShape&) = default;
  friend void PrintTo(const CounterShape& c, std::ostream* os) {
    *os << "{" << c.n << ", " << c.min_successes << ", \"" << c.name << "\"}";
  }
};

std::optional<CounterShape> ShapeOf(const std::shared_ptr<swarm::BlackHoleSuccessCounter>& c) {
  if (!c) return std::nullopt;
  return CounterShape{c->N(), c->MinSuccesses(), c->Name()};
}

void ExpectNullResourceManager(const host::Host& h) {
  EXPECT_NE(dynamic_cast<network::NullResourceManager*>(h.Network()->ResourceManager().get()),
            nullptr);
}

const resource_manager::BaseLimit* AsBase(const std::shared_ptr<const resource_manager::Limit>& l) {
  return dynamic_cast<const resource_manager::BaseLimit*>(l.get());
}

// The default scaling table with the service limits, scaled to this machine: every row and
// every service entry of the node's limiter is the one of that table.
void ExpectScaledWithServiceLimits(const host::Host& h) {
  auto* rm = dynamic_cast<resource_manager::resourceManager*>(h.Network()->ResourceManager().get());
  ASSERT_NE(rm, nullptr) << "not the stack's resource manager";
  resource_manager::ScalingLimitConfig scaling = resource_manager::DefaultScalingLimits();
  SetDefaultServiceLimits(scaling);
  const resource_manager::ConcreteLimitConfig want = scaling.AutoScale();
  const resource_manager::Limiter& got = rm->limits();
  const auto expect_row = [](const resource_manager::BaseLimit* row,
                             const resource_manager::BaseLimit& limit, const std::string& what) {
    ASSERT_NE(row, nullptr) << what;
    EXPECT_TRUE(*row == limit) << what;
  };
  expect_row(AsBase(got.GetSystemLimits()), want.system, "system");
  expect_row(AsBase(got.GetTransientLimits()), want.transient, "transient");
  expect_row(AsBase(got.GetConnLimits()), want.conn, "conn");
  // Five services and seven protocols, each also per peer: the 24 entries of the service limits.
  ASSERT_TRUE(want.service && want.servicePeer && want.protocol && want.protocolPeer);
  EXPECT_EQ(want.service->size() + want.servicePeer->size(), 10u);
  EXPECT_EQ(want.protocol->size() + want.protocolPeer->size(), 14u);
  for (const auto& [name, limit] : *want.service) {
    expect_row(AsBase(got.GetServiceLimits(name)), limit, "service " + name);
  }
  for (const auto& [name, limit] : *want.servicePeer) {
    expect_row(AsBase(got.GetServicePeerLimits(name)), limit, "service-peer " + name);
  }
  for (const auto& [proto, limit] : *want.protocol) {
    expect_row(AsBase(got.GetProtocolLimits(proto)), limit, "protocol " + proto);
  }
  for (const auto& [proto, limit] : *want.protocolPeer) {
    expect_row(AsBase(got.GetProtocolPeerLimits(proto)), limit, "protocol-peer " + proto);
  }
  EXPECT_EQ(got.GetProtocolPeerLimits("/ipfs/id/1.0.0")->GetMemoryLimit(), 8'590'458'880);
}

// Two namespaces on one veth: node i at 10.81.0.<i+1>/24. No route leads out: the gateway
// search finds nothing, and Close ends it.
class NodeListsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
    for (const char* label : {"node0", "node1"}) {
      auto ns = netns_.AddNamespace(label);
      ASSERT_TRUE(ns.has_value()) << ns.error();
      ns_.push_back(*ns);
    }
    ASSERT_TRUE(netns_.AddVeth(ns_[0], "eth0", ns_[1], "eth0").has_value());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(netns_.AddAddress(ns_[i], "eth0", fmt::format("10.81.0.{}/24", i + 1)));
      ASSERT_TRUE(netns_.LinkUp(ns_[i], "eth0"));
    }
    // The first node of a process starts the system clock's timer thread, which stays for the
    // process: the counts of the tests start after one node has been built and closed.
    auto warm = Make(0, ControlPlaneList());
    ASSERT_TRUE(warm.has_value()) << warm.error();
    ASSERT_TRUE((*warm)->Close().has_value());
  }

  // New(`opts`) inside namespace i, so that the node's sockets and tasks belong there.
  base::Result<std::shared_ptr<host::Host>> Make(int i, std::vector<Option> opts) {
    base::Result<std::shared_ptr<host::Host>> node = std::unexpected(base::Error("not built"));
    auto ran = netns_.Run(ns_[i], [&] { node = New(std::move(opts)); });
    if (!ran) return std::unexpected(ran.error());
    return node;
  }

  base::testing::NetnsFixture netns_;
  std::vector<std::string> ns_;
};

TEST_F(NodeListsNetnsTest, ControlPlaneNodesListenOnTheirQUICPortAndShareDatagrams) {
  const ProcessCounts before = ProcessCounts::Now();
  {
    std::shared_ptr<host::Host> nodes[2];
    for (int i = 0; i < 2; ++i) {
      auto node = Make(i, ControlPlaneList());
      ASSERT_TRUE(node.has_value()) << node.error();
      nodes[i] = *node;
    }
    for (const auto& node : nodes) {
      // Besides the relay client's listener for circuits, only QUIC: the defaults build the TCP
      // transport too, and it listens nowhere.
      EXPECT_THAT(
          ListenTexts(*node),
          UnorderedElementsAre(fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", kPort), "/p2p-circuit"));
      auto* cm = dynamic_cast<connmgr::BasicConnMgr*>(node->ConnManager().get());
      ASSERT_NE(cm, nullptr);
      EXPECT_EQ(cm->GetInfo().LowWater, 160);
      EXPECT_EQ(cm->GetInfo().HighWater, 192);
      auto sw = SwarmOf(*node);
      ASSERT_NE(sw, nullptr);
      EXPECT_EQ(ShapeOf(sw->UDPBlackHoleSuccessCounter()), (CounterShape{1, 0, "UDP"}));
      EXPECT_EQ(ShapeOf(sw->IPv6BlackHoleSuccessCounter()), (CounterShape{100, 5, "IPv6"}));
      EXPECT_EQ(sw->DialTimeout(), base::seconds(5));
      ExpectNullResourceManager(*node);
    }

    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    auto addr = multiaddr::Multiaddr::Parse(fmt::format("/ip4/10.81.0.1/udp/{}/quic-v1", kPort));
    ASSERT_TRUE(addr.has_value());
    auto connected = nodes[1]->Connect(ctx, {.ID = nodes[0]->ID(), .Addrs = {*addr}});
    ASSERT_TRUE(connected.has_value()) << connected.error();
    std::shared_ptr<network::DatagramCapableConn> ends[2];
    ASSERT_TRUE(Eventually([&] {
      auto at0 = nodes[0]->Network()->ConnsToPeer(nodes[1]->ID());
      auto at1 = nodes[1]->Network()->ConnsToPeer(nodes[0]->ID());
      if (at0.size() != 1 || at1.size() != 1) return false;
      ends[0] = network::AsDatagramCapable(at0[0]);
      ends[1] = network::AsDatagramCapable(at1[0]);
      return true;
    })) << "not one connection at each end";
    for (const auto& end : ends) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end->MaxDatagramSize(), 1280);
    }
    const base::Bytes payload = {4, 3, 4, 3};
    ASSERT_TRUE(ends[1]->SendDatagram(payload).has_value());
    auto got = ends[0]->ReceiveDatagram(ctx);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, payload);

    for (const auto& node : nodes) EXPECT_TRUE(node->Close().has_value());
    // The nodes and their connections are still held: Close alone closes the sockets and ends
    // the tasks. The sockets' wake-up descriptors go with the last reference.
    EXPECT_TRUE(NoSocketOrThreadLeft(before));
  }
  EXPECT_TRUE(NoDescriptorLeft(before));
}

TEST_F(NodeListsNetnsTest, DiscoveryAndIdentityNodesCarryTheirDefaults) {
  // Of the eight default addresses, those of TCP and QUIC: the other four name transports the
  // stack does not have, and the swarm skips them.
  const auto default_listeners = [](const host::Host& h) {
    EXPECT_THAT(ListenShapes(h),
                UnorderedElementsAre("/ip4/0.0.0.0/tcp/P", "/ip4/0.0.0.0/udp/P/quic-v1",
                                     "/ip6/::/tcp/P", "/ip6/::/udp/P/quic-v1", "/p2p-circuit"));
  };
  struct Case {
    const char* name;
    std::vector<Option> list;
    std::function<void(const host::Host&)> check;
  };
  const Case cases[] = {
      {"identity node", IdentityList(),
       [&](const host::Host& h) {
         default_listeners(h);
         ExpectScaledWithServiceLimits(h);
       }},
      {"mDNS discovery node", MDNSList(),
       [&](const host::Host& h) {
         default_listeners(h);
         ExpectScaledWithServiceLimits(h);
       }},
      {"relay discovery node", RelayDiscoveryList(),
       [&](const host::Host& h) {
         default_listeners(h);
         ExpectNullResourceManager(h);
         auto sw = SwarmOf(h);
         ASSERT_NE(sw, nullptr);
         EXPECT_EQ(ShapeOf(sw->UDPBlackHoleSuccessCounter()), (CounterShape{1, 0, "TCP"}));
         EXPECT_EQ(ShapeOf(sw->IPv6BlackHoleSuccessCounter()), (CounterShape{100, 5, "IPv6"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessCounts before = ProcessCounts::Now();
    auto node = Make(0, c.list);
    ASSERT_TRUE(node.has_value()) << node.error();
    c.check(**node);
    EXPECT_TRUE((*node)->Close().has_value());
    EXPECT_TRUE(NoSocketOrThreadLeft(before));
    node->reset();
    EXPECT_TRUE(NoDescriptorLeft(before));
  }
}

}  // namespace
}  // namespace p2p
