#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"
#include "p2p-stack/p2p/transport/tcp/testing/node.h"
#include "p2p-stack/p2p/transport/tcpreuse/testing/counting_rcmgr.h"
#include "p2p-stack/p2p/transport/tcpreuse/testing/loopback.h"

namespace p2p::tcp {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using testing::Node;

// The TCP transport and an HTTP listener (as the WebSocket transport makes one) on one shared
// socket: a dial through TLS and yamux reaches the transport, whose upgrader must read the whole
// multistream-select header, the peeked bytes included; an HTTP request reaches the other.
TEST(TcpSharedListenerTest, TransportAndHttpShareOneSocket) {
  auto rcmgr = std::make_shared<tcpreuse::testing::CountingResourceManager>();
  auto mgr = tcpreuse::NewConnMgr(false, nullptr, rcmgr);
  Node server({}, mgr);
  Node client;
  auto listener = server.transport->Listen(Must("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto http = mgr->DemultiplexedListen(Must("/ip4/0.0.0.0/tcp/0/ws"),
                                       tcpreuse::DemultiplexedConnType::HTTP);
  ASSERT_TRUE(http.has_value()) << http.error();
  EXPECT_EQ((*http)->Addr().Address, (*listener)->Addr().Address);
  const auto port = network::ParseHostPort((*listener)->Addr().Address)->Port();

  base::Result<std::shared_ptr<network::CapableConn>> accepted =
      std::unexpected(base::Error("none"));
  {
    base::Task accept([&](const base::Context&) { accepted = (*listener)->Accept(); });
    auto dialled = client.transport->Dial(
        base::Background(), Must("/ip4/127.0.0.1/tcp/" + std::to_string(port)), server.id);
    ASSERT_TRUE(dialled.has_value()) << dialled.error();
    ASSERT_TRUE(accept.WaitFor(20s));
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ((*accepted)->RemotePeer(), client.id);
    // The shared listener's scope is the connection's: the upgrader opened none of its own.
    EXPECT_EQ(rcmgr->Opened(), 1);
    ASSERT_OK((*dialled)->Close());
  }

  base::Result<std::shared_ptr<network::RawConn>> request = std::unexpected(base::Error("none"));
  {
    base::Task accept([&](const base::Context&) { request = (*http)->Accept(); });
    auto browser = tcpreuse::testing::ConnectTo((*http)->Addr());
    ASSERT_NE(browser, nullptr);
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_OK(browser->Write(tcpreuse::testing::Bytes(get)));
    ASSERT_TRUE(accept.WaitFor(10s));
    ASSERT_TRUE(request.has_value()) << request.error();
    std::vector<uint8_t> got(get.size());
    ASSERT_OK(base::ReadFull(**request, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), get);
  }
  ASSERT_OK((*listener)->Close());
  ASSERT_OK((*http)->Close());
}

}  // namespace
}  // namespace p2p::tcp
