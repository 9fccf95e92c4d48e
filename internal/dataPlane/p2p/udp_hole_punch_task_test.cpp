/*
 * Starts a plane wired with the UDPHolePunch slot and follows one neighbour's ID from the plane's
 * link records to the stream opened to a relay. The scripted host hands out a stream that records
 * what is written, and an event tells the test when it was asked for.
 */
#include "internal/dataPlane/p2p/udp_hole_punch_task.h"

#include <gtest/gtest.h>

#include "base/event.h"
#include "base/sync.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/testing/exchange_stream.h"
#include "internal/dataPlane/p2p/testing/scripted_host.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

using namespace std::chrono_literals;

class UDPHolePunchTaskTest : public forwarding::testing::PlaneTest {};

// The slot works on the plane's own host, link records and relay list.
TEST_F(UDPHolePunchTaskTest, SendsThePlanesRelayedNeighboursToTheRelays) {
  forwarding::PlaneTasks tasks;
  UseUDPHolePunch(tasks);
  MakePlane(tasks);
  auto host = std::make_shared<testing::ScriptedHost>();
  // Set before Run, since the slot does nothing on a plane without a host.
  plane_->Host = host;
  const ::p2p::peer::ID relay = ::p2p::peer::testing::NewNodeKey().id;
  const std::string neighbour = ::p2p::peer::testing::NewNodeKey().id.String();
  plane_->LinkStatus.Store(neighbour, {.Status = "relay"});
  const std::vector<std::string> previous = RelayPeers().Get();
  // The relay list belongs to the process, so later tests must find it unchanged.
  base::ScopeExit restore([&] { RelayPeers().Set(previous); });
  RelayPeers().Set({"/ip4/192.0.2.50/udp/4001/quic-v1/p2p/" + relay.String()});

  auto stream = std::make_shared<testing::ExchangeStream>(relay, "");
  base::Event sent;
  host->ScriptNewStream(
      [&](const ::p2p::peer::ID& to,
          const ::p2p::protocol::IDs&) -> base::Result<std::shared_ptr<::p2p::network::Stream>> {
        EXPECT_EQ(to, relay);
        sent.Fire();
        return stream;
      });
  plane_->Run();
  ASSERT_TRUE(sent.WaitFor(5s));
  EXPECT_TRUE(host->Handler("/address-exchange/1.0.1"));
  // The event fires before anything is written, so the test waits for the plane's tasks to end;
  // none is still writing when the text is read.
  plane_->Cancel();
  plane_->WG.Wait();
  EXPECT_NE(stream->Written().find(neighbour), std::string::npos) << stream->Written();
}

}  // namespace
}  // namespace zerla::p2p
