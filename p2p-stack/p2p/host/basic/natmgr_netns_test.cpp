/*
 * Runs the NAT manager against fake gateways placed in a router network namespace, while the
 * manager itself is created in a client namespace. Each test starts the fake gateway first,
 * because the manager begins searching as soon as it is created. The result is then judged from
 * both ends: the mapped address that the manager reports, and the requests that the gateway
 * recorded. The last test leaves the search unanswered and checks that closing is quick and leaves
 * no thread behind.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "p2p-stack/p2p/host/basic/natmgr.h"
#include "p2p-stack/p2p/host/basic/testing/igd.h"
#include "p2p-stack/p2p/host/basic/testing/listen_network.h"
#include "p2p-stack/p2p/net/nat/internal/nat/testing/gateway_netns.h"

namespace p2p::basic {
namespace {

using base::testing::Eventually;
using internal::nat::testing::FakeIGD;
using internal::nat::testing::FakeNATPMP;
using internal::nat::testing::kRouterIP;
using internal::nat::testing::ThreadCount;
using testing::Addr;
using ::testing::HasSubstr;
using testing::ListenNetwork;

constexpr const char* kQUICListen = "/ip4/0.0.0.0/udp/4001/quic-v1";

class NATManagerNetnsTest : public internal::nat::testing::GatewayNetnsFixture {
 protected:
  // Starts the manager in the client's namespace (its tasks stay there) and waits for the
  // mapped address of the QUIC listener.
  std::optional<multiaddr::Multiaddr> StartAndMap() {
    // The loopback listener is there to be skipped: with two listeners, the gateway must still see
    // a single mapping request.
    net_listen_.SetListening({kQUICListen, "/ip4/127.0.0.1/udp/4002/quic-v1"});
    EXPECT_TRUE(net_.Run(client_, [&] { mgr_ = NewNATManager(net_listen_); }));
    std::optional<multiaddr::Multiaddr> mapped;
    // Assigning inside the predicate keeps the address from the poll that succeeded. On a timeout
    // the result stays empty, so callers assert has_value() before using it.
    EXPECT_TRUE(Eventually([&] { return (mapped = mgr_->GetMapping(Addr(kQUICListen))); },
                           base::seconds(15)));
    return mapped;
  }

  // Declared before mgr_, so it is destroyed after the manager that was built on it.
  ListenNetwork net_listen_;
  std::unique_ptr<NATManager> mgr_;
};

TEST_F(NATManagerNetnsTest, UPnPGatewayMapsTheQUICPortAndDeletesItOnClose) {
  FakeIGD igd(kRouterIP);
  testing::DescribeAsGateway(igd);
  StartInRouter(&igd, nullptr);
  const auto mapped = StartAndMap();
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mgr_->HasDiscoveredNAT());

  const auto adds = igd.Calls("AddPortMapping");
  ASSERT_EQ(adds.size(), 1u) << "the loopback listener is not mapped";
  EXPECT_THAT(adds[0].body, HasSubstr("<NewInternalPort>4001</NewInternalPort>"));
  EXPECT_THAT(adds[0].body, HasSubstr("<NewProtocol>UDP</NewProtocol>"));
  EXPECT_THAT(adds[0].body, HasSubstr("<NewLeaseDuration>60</NewLeaseDuration>"));
  // The external port is not fixed by the test, so it is cut out of the request. In
  // "<NewExternalPort>51234</NewExternalPort>", `at` points to the 5 and the next '<' ends the
  // number, giving "51234".
  const auto at = adds[0].body.find("<NewExternalPort>") + std::string("<NewExternalPort>").size();
  const std::string external = adds[0].body.substr(at, adds[0].body.find('<', at) - at);
  EXPECT_EQ(mapped->String(), fmt::format("/ip4/203.0.113.7/udp/{}/quic-v1", external));

  ASSERT_TRUE(mgr_->Close().has_value());
  const auto deletes = igd.Calls("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 1u);
  // The trailing '<' makes the match exact: without it, port 4001 would also be found in 40012.
  EXPECT_THAT(deletes[0].body, HasSubstr(fmt::format("<NewExternalPort>{}<", external)));
}

TEST_F(NATManagerNetnsTest, NATPMPGatewayMapsTheQUICPortWithATimedLeaseOnly) {
  FakeNATPMP natpmp(kRouterIP);
  // Differs from the internal port 4001, so the expected address can only come from the gateway's
  // answer.
  natpmp.map_to = 40000;
  StartInRouter(nullptr, &natpmp);
  const auto mapped = StartAndMap();
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->String(), "/ip4/203.0.113.9/udp/40000/quic-v1");
  ASSERT_TRUE(mgr_->Close().has_value());
  int mappings = 0;
  // Read after Close, so a delete request sent while closing would be counted here too.
  for (const auto& request : natpmp.Requests()) {
    if (request.opcode == 0) continue;  // the external-address lookups
    ++mappings;
    EXPECT_EQ(request.internal_port, 4001);
    EXPECT_EQ(request.lifetime, 60u) << "lifetime 0 would delete the mapping";
  }
  EXPECT_EQ(mappings, 1);
}

// What every disable of the data plane does: close a node whose gateway search nobody answers.
TEST_F(NATManagerNetnsTest, CloseDuringASearchNobodyAnswersIsPromptAndLeavesNoThread) {
  // DescribeAsGateway is left out on purpose: the fake records searches but has no answers set up.
  FakeIGD igd(kRouterIP);
  StartInRouter(&igd, nullptr);
  (void)base::RealClock().Now();  // its timer thread, which stays, is started before counting
  const int threads = ThreadCount();
  net_listen_.SetListening({kQUICListen});
  ASSERT_TRUE(net_.Run(client_, [&] { mgr_ = NewNATManager(net_listen_); }));
  // Waiting for a search to arrive ensures that Close falls in the middle of discovery, not before
  // it.
  ASSERT_TRUE(Eventually([&] { return !igd.SearchesSeen().empty(); }));
  // Close runs in its own task so that the wait for it can be limited to three seconds. Join is
  // still needed, since the lambda uses the fixture by reference.
  base::Task close([&](const base::Context&) { ASSERT_TRUE(mgr_->Close().has_value()); });
  EXPECT_TRUE(close.WaitFor(base::seconds(3))) << "Close waited for the search to time out";
  close.Join();
  EXPECT_FALSE(mgr_->HasDiscoveredNAT());
  mgr_.reset();
  // A joined thread may stay in the kernel's task list a moment after its join returned.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; }));
}

}  // namespace
}  // namespace p2p::basic
