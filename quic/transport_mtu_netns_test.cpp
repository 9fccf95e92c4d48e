// Path MTU discovery between real connections across a router whose far link is narrower.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/event.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "base/testing/netns.h"
#include "base/text.h"
#include "quic/datagram_errors.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/logging/connection_tracer.h"
#include "quic/testing/stream_io.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// Bounds the whole test rather than each step, as one context made from it is shared by the waits.
constexpr base::Duration kWatchdog = 60s;

// Client 10.1.0.1 — router — server 10.2.0.2; the router-server link has an MTU of 1400, so
// the largest IPv4 UDP payload across is 1372.
struct RoutedPath {
  base::testing::NetnsFixture net;
  // Namespace names, empty until SetUp fills them in.
  std::string client, router, server;

  // A failed ASSERT only leaves this function, so the caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void SetUp() {
    // The short label goes in and the name of the created namespace comes out; the later calls
    // must use that name, not the label.
    for (auto [label, name] : {std::pair{"qc", &client}, {"qr", &router}, {"qs", &server}}) {
      auto ns = net.AddNamespace(label);
      ASSERT_TRUE(ns) << ns.error();
      *name = *ns;
    }
    ASSERT_OK(net.AddVeth(client, "vc", router, "vrc"));
    ASSERT_OK(net.AddVeth(router, "vrs", server, "vs"));
    // Each link is a /24 of its own, so client and server share no subnet and reach each other
    // only through the router.
    ASSERT_OK(net.AddAddress(client, "vc", "10.1.0.1/24"));
    ASSERT_OK(net.AddAddress(router, "vrc", "10.1.0.2/24"));
    ASSERT_OK(net.AddAddress(router, "vrs", "10.2.0.1/24"));
    ASSERT_OK(net.AddAddress(server, "vs", "10.2.0.2/24"));
    // Both ends of the far link are narrowed, which covers both directions. The client's own link
    // is left as it is, so its interface does not reveal the limit. 1400 less 20 bytes of IPv4
    // header and 8 of UDP header gives 1372.
    ASSERT_OK(net.Exec(router, {"ip", "link", "set", "dev", "vrs", "mtu", "1400"}));
    ASSERT_OK(net.Exec(server, {"ip", "link", "set", "dev", "vs", "mtu", "1400"}));
    // The links must be up before the routes below are added, since the kernel refuses a gateway
    // it cannot reach through a working link.
    for (auto [ns, link] :
         {std::pair{&client, "vc"}, {&router, "vrc"}, {&router, "vrs"}, {&server, "vs"}}) {
      ASSERT_OK(net.LinkUp(*ns, link));
    }
    // Without forwarding the router would discard packets that are not addressed to itself.
    ASSERT_OK(net.Exec(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_OK(net.Exec(client, {"ip", "route", "add", "default", "via", "10.1.0.2"}));
    ASSERT_OK(net.Exec(server, {"ip", "route", "add", "default", "via", "10.2.0.1"}));
  }

  // Opens the socket inside the namespace. A socket stays in the network namespace it was created
  // in, so the test can use it from outside afterwards. On failure it records a test failure and
  // returns null, which callers must check; port 0 lets the kernel choose.
  std::shared_ptr<UdpSocket> Socket(const std::string& ns, const char* ip) {
    std::shared_ptr<UdpSocket> socket;
    auto ran = net.Run(ns, [&] {
      auto made = UdpSocket::Listen(*base::Endpoint::FromIP(ip, 0));
      if (made) socket = *made;
    });
    EXPECT_TRUE(ran && socket);
    return socket;
  }
};

// Records the size MTU discovery settled on.
struct MTUWatch {
  // Guards updates and settled, which the tracer callback writes and the test body reads.
  base::Mutex mu;
  std::vector<protocol::ByteCount> updates;
  // Empty until discovery reports that it is done, which tells "no result" apart from a size.
  std::optional<protocol::ByteCount> settled;
  base::Event done;
};

TEST(TransportMTUNetnsTest, DiscoverySettlesBelowTheNarrowLinkAndBoundsDatagrams) {
  RoutedPath path;
  ASSERT_NO_FATAL_FAILURE(path.SetUp());
  auto tls = handshake::testing::MakeTLSTestConfigs();

  Transport server;
  auto server_socket = path.Socket(path.server, "10.2.0.2");
  ASSERT_NE(server_socket, nullptr);
  server.Conn = server_socket;
  Config server_conf{.EnableDatagrams = true};
  auto listener = server.Listen(&tls.server, &server_conf);
  ASSERT_TRUE(listener) << listener.error();

  // Shared, because the tracer callbacks hold copies of the pointer and keep the record alive for
  // as long as they exist.
  auto watch = std::make_shared<MTUWatch>();
  Config client_conf{.EnableDatagrams = true};
  client_conf.Tracer = [watch](const base::Context&, protocol::Perspective,
                               const protocol::ConnectionID&) {
    auto tracer = std::make_shared<logging::ConnectionTracer>();
    // The final size is stored before the event fires, so whoever sees the event finds settled
    // filled in. Firing happens outside the lock, so a woken reader does not run straight into it.
    tracer->UpdatedMTU = [watch](protocol::ByteCount mtu, bool done) {
      {
        std::lock_guard lock(watch->mu);
        watch->updates.push_back(mtu);
        if (done) watch->settled = mtu;
      }
      if (done) watch->done.Fire();
    };
    return tracer;
  };
  Transport client;
  client.Conn = path.Socket(path.client, "10.1.0.1");
  ASSERT_NE(client.Conn, nullptr);
  const base::Context ctx = base::WithTimeout(base::Background(), kWatchdog).first;
  // Stream reads and writes take no context here, so the same limit is handed to them as a
  // deadline.
  const std::optional<base::Time> deadline = ctx.Deadline();
  auto conn = client.Dial(ctx, server_socket->LocalAddr(), &tls.client, &client_conf);
  ASSERT_TRUE(conn) << conn.error();
  auto accepted = (*listener)->Accept(ctx);
  ASSERT_TRUE(accepted) << accepted.error();

  // Probes are judged lost by the acknowledgements of later packets, so keep traffic flowing
  // until the search ends. Every wait ends at the watchdog, so a stuck search fails the test
  // instead of hanging it.
  base::Task echo(
      [&](const base::Context& task_ctx) {
        // Echoes one stream at a time, and ends when no further stream can be accepted or a write
        // fails.
        for (;;) {
          auto s = (*accepted)->AcceptStream(task_ctx);
          if (!s) return;
          (void)(*s)->SetDeadline(deadline);
          // Returns only at the end of the stream, so the client has to close its sending side
          // before it waits for the echo, or both sides would wait for each other.
          auto got = testing::ReadAll(**s);
          if (got && (*s)->Write(*got).err) return;
          (void)(*s)->Close();
        }
      },
      base::TaskOptions{.name = "echo", .parent = ctx});
  // Each round opens a new stream, sends 100 bytes and waits for them to return. A failure only
  // leaves the loop, so that the check below reports it together with the sizes seen so far.
  while (!watch->done.IsFired() && !ctx.IsDone()) {
    auto s = (*conn)->OpenStreamSync(ctx);
    if (!s) break;
    (void)(*s)->SetDeadline(deadline);
    if ((*s)->Write(base::Bytes(100, 0x22)).err || !(*s)->Close()) break;
    if (!testing::ReadAll(**s)) break;
  }
  protocol::ByteCount size = 0;
  {
    std::lock_guard lock(watch->mu);
    ASSERT_TRUE(watch->settled) << fmt::format(
        "MTU discovery did not settle within {}; sizes acknowledged: {}",
        base::DurationString(kWatchdog), fmt::join(watch->updates, " "));
    size = *watch->settled;
  }
  // The search may stop short of the true maximum, so a range is accepted rather than exactly
  // 1372.
  EXPECT_GE(size, 1280);
  EXPECT_LE(size, 1372);

  // A lone packet to the server's 4-byte ID with 2-byte packet numbers and the 16-byte tag, less
  // the DATAGRAM frame's type and two-byte length.
  const int64_t limit = static_cast<int64_t>(size) - (1 + 4 + 2 + 16) - 3;
  // With a size of 1372, for example, the limit is 1372 - 23 - 3 = 1346: a payload of 1346 bytes
  // must be accepted and one of 1347 refused.
  EXPECT_TRUE((*conn)->SendDatagram(base::Bytes(static_cast<size_t>(limit), 0x11)).has_value());
  auto too_large = (*conn)->SendDatagram(base::Bytes(static_cast<size_t>(limit) + 1, 0x11));
  ASSERT_FALSE(too_large);
  const auto* err = too_large.error().As<DatagramTooLargeError>();
  ASSERT_NE(err, nullptr) << too_large.error();
  // The error has to name the same limit, so that a caller can cut its payload to a size that
  // fits.
  EXPECT_EQ(err->MaxDatagramPayloadSize, limit);
  // Closing the connection also makes the pending AcceptStream fail, which ends the echo loop.
  ASSERT_TRUE((*accepted)->CloseWithError(0, "").has_value());
}

}  // namespace
}  // namespace quic
