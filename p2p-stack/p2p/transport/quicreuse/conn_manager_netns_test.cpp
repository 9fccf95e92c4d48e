// The socket manager in a namespace of its own: the kernel's socket table shows its sockets,
// and none once it closed.

#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"

namespace p2p::quicreuse {
namespace {

// The UDP sockets `ss` lists in `ns`, header left out.
size_t UDPSockets(base::testing::NetnsFixture& netns, const std::string& ns) {
  auto out = netns.Exec(ns, {"ss", "-uanH"});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  if (!out) return 0;
  return std::count(out->begin(), out->end(), '\n');
}

TEST(QUICSocketManagerNetnsTest, CloseLeavesNoSocketBehind) {
  base::testing::NetnsFixture netns;
  auto ns = netns.AddNamespace("qreuse");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  std::shared_ptr<ConnManager> manager;
  ::quic::handshake::TLSConfig tls;
  tls.NextProtos = {"libp2p"};
  std::vector<std::shared_ptr<QUICListener>> listeners;
  ASSERT_TRUE(netns
                  .Run(*ns,
                       [&] {
                         manager = testing::NewTestConnManager();
                         for (const char* at :
                              {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/0.0.0.0/udp/0/quic-v1"}) {
                           auto ln =
                               manager->ListenQUIC(*multiaddr::Multiaddr::Parse(at), tls, nullptr);
                           ASSERT_TRUE(ln.has_value()) << ln.error().Message();
                           listeners.push_back(*ln);
                         }
                         // A dial socket of the other family.
                         auto t =
                             manager->TransportForDial("udp6", *base::Endpoint::FromIP("::1", 9));
                         ASSERT_TRUE(t.has_value()) << t.error().Message();
                       })
                  .has_value());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(UDPSockets(netns, *ns), 3u);
  ASSERT_TRUE(manager->Close().has_value());
  EXPECT_EQ(UDPSockets(netns, *ns), 0u);
}

}  // namespace
}  // namespace p2p::quicreuse
