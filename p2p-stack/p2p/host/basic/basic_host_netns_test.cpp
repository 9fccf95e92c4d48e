/*
 * Runs hosts in a client network namespace behind a router, so that routes come from the kernel
 * and port mappings go over real sockets to fake gateways. One test changes the default route's
 * source and reads the addresses back. The others start a gateway in the router, then StartHost,
 * and poll AllAddrs until the mapped address shows up, since discovery and mapping happen in the
 * background. StartHost leaves the chosen listen port in port_, which the tests need to name the
 * local address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/testing/eventually.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/host/basic/testing/fakes.h"
#include "p2p-stack/p2p/host/basic/testing/igd.h"
#include "p2p-stack/p2p/host/basic/testing/listen_network.h"
#include "p2p-stack/p2p/net/nat/internal/nat/testing/gateway_netns.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"

namespace p2p::basic {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using internal::nat::testing::FakeIGD;
using internal::nat::testing::FakeNATPMP;
using internal::nat::testing::kRouterIP;
using testing::Addr;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Texts;

// The client namespace of the gateway set-up: 10.77.0.2 on c0, default route via the router.
class BasicHostNetnsTest : public internal::nat::testing::GatewayNetnsFixture {};

TEST_F(BasicHostNetnsTest, TheDefaultRoutesPreferredSourceComesFromTheKernelTable) {
  // A second address that the default route names as its source: the interface's first address
  // would be 10.77.0.2.
  ASSERT_TRUE(net_.AddAddress(client_, "c0", "10.77.0.5/24"));
  ASSERT_TRUE(net_.Exec(
      client_, {"ip", "route", "replace", "default", "via", kRouterIP, "src", "10.77.0.5"}));
  auto listen = std::make_shared<testing::ListenNetwork>();
  listen->SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  std::vector<std::string> addrs;
  // Both the construction and the query run inside the namespace, because the changed route exists
  // only there. The texts are copied out, so the comparison can be made outside.
  ASSERT_TRUE(net_.Run(client_, [&] {
    auto h = NewHost(listen);
    ASSERT_TRUE(h.has_value()) << h.error();
    addrs = Texts((*h)->AllAddrs());
  }));
  EXPECT_THAT(addrs,
              ElementsAre("/ip4/10.77.0.5/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1"));
}

// A host on a swarm listening on QUIC at 0.0.0.0 in the client namespace, with the real NAT
// manager and a fake identify whose observations the test sets.
class HostPortMappingNetnsTest : public internal::nat::testing::GatewayNetnsFixture {
 protected:
  void StartHost() {
    ASSERT_TRUE(net_.Run(client_, [&] {
      auto node = swarm::testing::NewLoopbackSwarm(/*listen=*/false);
      ASSERT_TRUE(node.has_value()) << node.error();
      node_ = std::move(*node);
      HostOpts opts;
      // Host and swarm share one bus, so each sees the events the other emits.
      opts.EventBus = node_->bus;
      opts.NATManager = [](network::Network& n) { return NewNATManager(n); };
      opts.Services.NewIDService = [this](std::shared_ptr<host::Host>,
                                          std::vector<identify::Option>)
          -> base::Result<std::shared_ptr<identify::IDService>> { return ids_; };
      auto h = NewHost(node_->swarm, std::move(opts));
      ASSERT_TRUE(h.has_value()) << h.error();
      host_ = *h;
      // The host starts before the swarm listens, so the NAT manager has to pick up a listener
      // that appears later.
      host_->Start();
      const auto any = Addr("/ip4/0.0.0.0/udp/0/quic-v1");
      ASSERT_TRUE(node_->swarm->Listen(std::span(&any, 1)).has_value());
    }));
    ASSERT_EQ(node_->swarm->ListenAddresses().size(), 1u);
    port_ = node_->swarm->ListenAddresses()[0].Components()[1].Value();
  }
  void TearDown() override {
    // host_ is null when a test has closed its host itself or StartHost failed early.
    if (host_) std::ignore = host_->Close();
  }

  std::shared_ptr<testing::FakeIDService> ids_ = std::make_shared<testing::FakeIDService>();
  std::unique_ptr<swarm::testing::LoopbackSwarm> node_;
  std::shared_ptr<BasicHost> host_;
  std::string port_;
};

TEST_F(HostPortMappingNetnsTest, AQUICListenerIsMappedOnEitherGatewayKindAndAdvertised) {
  struct Case {
    const char* name;
    bool igd;
    const char* external_ip;
  };
  const Case cases[] = {{"UPnP IGD", true, "203.0.113.7"}, {"NAT-PMP", false, "203.0.113.9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIGD igd(kRouterIP);
    testing::DescribeAsGateway(igd);
    FakeNATPMP natpmp(kRouterIP);
    natpmp.map_to = 40000;
    // Just one gateway is served per case, so a mapping can only have come from the kind under
    // test.
    StartInRouter(c.igd ? &igd : nullptr, c.igd ? nullptr : &natpmp);
    StartHost();
    // The external port is the one the mapper asked the IGD for, or the one NAT-PMP chose.
    auto external_port = [&]() -> std::string {
      if (!c.igd) return "40000";
      const auto adds = igd.Calls("AddPortMapping");
      // Until the IGD has received a request, this yields a word that matches no address, so the
      // poll goes on.
      if (adds.empty()) return "none";
      const std::string& body = adds[0].body;
      // Cuts out the text between the opening tag and the next angle bracket:
      // <NewExternalPort>41234</NewExternalPort> gives 41234.
      const auto at = body.find("<NewExternalPort>") + std::string("<NewExternalPort>").size();
      return body.substr(at, body.find('<', at) - at);
    };
    std::string want;
    EXPECT_TRUE(Eventually(
        [&] {
          // Rebuilt on every poll, because the IGD port is unknown until the first request. It is
          // declared outside the lambda so the failure message can show the last value.
          want = fmt::format("/ip4/{}/udp/{}/quic-v1", c.external_ip, external_port());
          const auto addrs = Texts(host_->AllAddrs());
          return std::ranges::find(addrs, want) != addrs.end();
        },
        15s))
        << want << " not in " << fmt::format("{}", fmt::join(Texts(host_->AllAddrs()), " "));
    EXPECT_THAT(Texts(host_->AllAddrs()),
                Contains(fmt::format("/ip4/10.77.0.2/udp/{}/quic-v1", port_)));
    // The next case calls StartHost again, so this host is closed and dropped first, and its swarm
    // after it.
    std::ignore = host_->Close();
    host_.reset();
    node_.reset();
  }
}

TEST_F(HostPortMappingNetnsTest, APrivateExternalAddressAlsoAdvertisesTheObservedPublicIP) {
  FakeNATPMP natpmp(kRouterIP);
  natpmp.map_to = 40000;
  StartInRouter(nullptr, &natpmp);
  StartHost();
  {
    // The host is already running and may query identify from its own threads, so the change is
    // made under the fake's mutex. It cannot be made earlier, as the key contains the listen port.
    std::lock_guard lock(ids_->mu_);
    ids_->observedFor[fmt::format("/ip4/10.77.0.2/udp/{}/quic-v1", port_)] = {
        "/ip4/1.2.3.4/udp/6000/quic-v1", "/ip4/198.51.100.4/udp/6000/quic-v1"};
  }
  EXPECT_TRUE(Eventually(
      [&] {
        const auto addrs = Texts(host_->AllAddrs());
        return std::ranges::find(addrs, "/ip4/1.2.3.4/udp/40000/quic-v1") != addrs.end();
      },
      15s));
  const auto addrs = Texts(host_->AllAddrs());
  EXPECT_THAT(addrs, Contains("/ip4/203.0.113.9/udp/40000/quic-v1"))
      << "the gateway's private answer stays";
  EXPECT_EQ(std::ranges::find(addrs, "/ip4/198.51.100.4/udp/40000/quic-v1"), addrs.end())
      << "an observation in documentation space is not public";
}

}  // namespace
}  // namespace p2p::basic
