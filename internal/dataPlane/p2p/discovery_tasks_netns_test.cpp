/*
 * Runs a plane with both discovery tasks in its slots and reads from the captured log which loops
 * ran under each setting of the two options. Every case builds a new plane and node, waits for the
 * start entries of the enabled loops, destroys the plane and only then counts the exit entries.
 */
#include "internal/dataPlane/p2p/discovery_tasks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/testing/bridged_nodes.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;

// A plane whose node sits in a namespace of its own, and whose tasks are started there.
class DiscoveryTasksNetnsTest : public forwarding::testing::PlaneTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so lan_ stays null; the test body does not run then.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
    PlaneTest::SetUp();
    auto lan = testing::BridgedNodes::Make(1);
    ASSERT_TRUE(lan.has_value()) << lan.error();
    lan_ = std::move(*lan);
  }

  std::unique_ptr<testing::BridgedNodes> lan_;
};

TEST_F(DiscoveryTasksNetnsTest, SecureOptionsChooseTheLoopsAndTheDHTWaitsForABootstrapPeer) {
  struct Case {
    bool disable_dht, disable_mdns;
  };
  for (const Case c : {Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "dht off " << c.disable_dht << ", mdns off " << c.disable_mdns);
    logger::testing::ScopedCapture logs;
    // No bootstrap peer: the DHT serves and keeps trying to join until the plane stops.
    const std::vector<std::string> saved = BootstrapPeers().Get();
    // Restores the shared list even when an ASSERT leaves the test early.
    base::ScopeExit restore([&] { BootstrapPeers().Set(saved); });
    BootstrapPeers().Set({});
    forwarding::PlaneTasks tasks;
    tasks.MDNSDiscovery = MDNSDiscoveryTask();
    tasks.DHTDiscovery = DHTDiscoveryTask();
    ASSERT_NO_FATAL_FAILURE(MakePlane(std::move(tasks)));
    auto node = lan_->NewNode(0);
    ASSERT_TRUE(node.has_value()) << node.error();
    plane_->Host = *node;
    plane_->SecureOption.DisableDHT = c.disable_dht;
    plane_->SecureOption.DisableMDNSDiscover = c.disable_mdns;
    ASSERT_TRUE(lan_->Netns().Run(lan_->Namespace(0), [&] { plane_->Run(); }).has_value());
    // Waiting for the start entry keeps the plane from being stopped before the loop has got
    // going.
    if (!c.disable_dht) {
      EXPECT_TRUE(Eventually([&] { return logs.Count({"DHT discover routine started"}) == 1; }));
    }
    if (!c.disable_mdns) {
      EXPECT_TRUE(Eventually([&] { return logs.Count({"mDNS discover routine started"}) == 1; }));
    }
    // The plane goes before its node is closed, and the counts below then cover the plane's whole
    // life, so a zero means the loop never logged.
    plane_.reset();
    (void)(*node)->Close();
    EXPECT_EQ(logs.Count({"Exiting kad dht discover"}), c.disable_dht ? 0 : 1);
    // One start and one exit entry make 2; a setup that failed would leave only the exit entry, 1.
    EXPECT_EQ(logs.Count({"fn=kad_dht_discover"}), c.disable_dht ? 0 : 2)
        << "started, then exiting";
    // The keep-alive is started from inside the DHT task, so disable_dht turns it off too.
    EXPECT_EQ(logs.Count({"fn=connect_to_bootstrap_nodes", "Exiting connect to bootstrap nodes"}),
              c.disable_dht ? 0 : 1);
    EXPECT_EQ(logs.Count({"fn=mdns_discover", "Exiting mdns_discover"}), c.disable_mdns ? 0 : 1);
  }
}

}  // namespace
}  // namespace zerla::p2p
