/*
 * Checks the TCP connection and listener over real loopback sockets, so the kernel's own behaviour
 * is part of each result. Most tests start from a connected pair, then drive one end and observe
 * the other. Calls that block run on a second thread while the test thread reads, sets a deadline
 * or closes. The remaining checks read socket options back from the kernel and provoke dials that
 * must fail with a particular error.
 */
#include "p2p-stack/core/network/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/testing/assert_ok.h"

namespace p2p::network {
namespace {

using namespace std::chrono_literals;

// Port 0 leaves the choice to the kernel, so a listener's real port has to be read from its
// LocalEndpoint.
base::Endpoint Loopback(uint16_t port = 0) { return *base::Endpoint::FromIP("127.0.0.1", port); }

struct Pair {
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<TcpConn> dialled;
  std::shared_ptr<RawConn> accepted;
};

// Dials before accepting, on one thread: the kernel completes the handshake for a listening socket
// and queues the connection, so DialTcp can return before Accept is called.
Pair Connect() {
  Pair p;
  auto l = ListenTcp(Loopback());
  EXPECT_TRUE(l.has_value()) << l.error();
  p.listener = *l;
  auto d = DialTcp(base::Background(), p.listener->LocalEndpoint());
  EXPECT_TRUE(d.has_value()) << d.error();
  p.dialled = *d;
  auto a = p.listener->Accept();
  EXPECT_TRUE(a.has_value()) << a.error();
  p.accepted = *a;
  return p;
}

TEST(TcpConnTest, CarriesBytesBothWaysAndReportsAddresses) {
  Pair p = Connect();
  EXPECT_EQ(p.dialled->RemoteAddr().Address, p.listener->Addr().Address);
  EXPECT_EQ(p.dialled->LocalAddr().Address, p.accepted->RemoteAddr().Address);
  EXPECT_EQ(p.dialled->LocalAddr().Network, "tcp");

  const std::vector<uint8_t> big(1 << 20, 0x5a);  // more than the socket buffers hold
  // Write returns only once it has handed over all of `data`, so it needs its own thread: with
  // nobody reading, the full socket buffers would block it for good.
  auto writer = std::async(std::launch::async, [&] { return p.dialled->Write(big); });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  // TCP keeps no write boundaries, so one Read may return any part of the 1048576 bytes; the loop
  // gathers pieces of up to 65536 until the total is reached.
  while (got.size() < big.size()) {
    auto n = p.accepted->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  auto written = writer.get();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, big.size());
  EXPECT_EQ(got, big);

  // Everything sent has been read by now, so the next thing the peer can see is the end of the
  // stream.
  ASSERT_OK(p.dialled->Close());
  auto eof = p.accepted->Read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().Is(base::kEOF));
}

TEST(TcpConnTest, CloseAndDeadlinesEndBlockedCalls) {
  Pair p = Connect();
  std::vector<uint8_t> buf(16);
  // A deadline set while a read is blocked ends that read.
  auto reader = std::async(std::launch::async, [&] { return p.accepted->Read(buf); });
  // Gives the reader time to block, so that the deadline meets a call already waiting and not one
  // still to start.
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(p.accepted->SetReadDeadline(base::Time::clock::now() + 20ms));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto timed_out = reader.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().IsTimeout());
  EXPECT_EQ(timed_out.error().Message(), "i/o timeout");

  // The expired deadline stays in force until cleared; left in place, it would end the next read
  // with a timeout before Close could.
  ASSERT_OK(p.accepted->SetReadDeadline(std::nullopt));
  auto closed = std::async(std::launch::async, [&] { return p.accepted->Read(buf); });
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(p.accepted->Close());
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  auto after = closed.get();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "use of closed network connection");
  EXPECT_FALSE(p.accepted->Write(buf).has_value());

  // The listener is still open although its accepted connection is closed; with no further dial,
  // only Close can end this Accept.
  auto accepting = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(p.listener->Close());
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(accepting.get().error().Message(), "use of closed network connection");
}

TEST(TcpConnTest, SocketSettingsReadBack) {
  Pair p = Connect();
  ASSERT_OK(p.dialled->SetLinger(0));
  ASSERT_OK(p.dialled->SetKeepAlive(true));
  ASSERT_OK(p.dialled->SetKeepAlivePeriod(30s));
  // Starting at -1 keeps an unfilled value from passing for a setting, and value_or(0) turns a
  // failed call into a length mismatch.
  const auto read_int = [&](int level, int option) {
    int value = -1;
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(&value), sizeof value);
    EXPECT_EQ(p.dialled->GetSockOpt(level, option, out).value_or(0), sizeof value);
    return value;
  };
  EXPECT_EQ(read_int(SOL_SOCKET, SO_KEEPALIVE), 1);
  // The one 30 s period shows up twice: as the idle time before the first probe and as the gap
  // between probes.
  EXPECT_EQ(read_int(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(read_int(IPPROTO_TCP, TCP_KEEPINTVL), 30);
  linger l{};
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(&l), sizeof l);
  ASSERT_EQ(p.dialled->GetSockOpt(SOL_SOCKET, SO_LINGER, out).value_or(0), sizeof l);
  // Lingering is on with a time of zero, which differs from lingering off: this pair makes Close
  // reset the connection.
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
}

TEST(TcpConnTest, TcpOperationsActOnTheSocket) {
  Pair p = Connect();
  EXPECT_EQ(p.dialled->LocalMultiaddr().String(),
            "/ip4/127.0.0.1/tcp/" + std::to_string(p.dialled->LocalEndpoint().Port()));
  EXPECT_EQ(p.dialled->RemoteMultiaddr().String(),
            "/ip4/127.0.0.1/tcp/" + std::to_string(p.listener->LocalEndpoint().Port()));
  // The fallback is the unexpected value, so an error fails the check as well.
  EXPECT_EQ(p.dialled->MultipathTCP().value_or(true), false);

  ASSERT_OK(p.dialled->SetNoDelay(true));
  int nodelay = -1;
  ASSERT_OK(p.dialled->SyscallConn([&](int fd) {
    socklen_t len = sizeof nodelay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  }));
  EXPECT_EQ(nodelay, 1);

  // Half-closing the sending side: the peer reads to the end, and can still answer.
  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
  ASSERT_OK(p.dialled->Write(ping));
  // WriteTo below runs until the end of the stream, so without this half-close it would wait for
  // more data after the four bytes.
  ASSERT_OK(p.dialled->CloseWrite());
  // The pair holds this end as a RawConn, which has to be cast back to reach WriteTo.
  auto accepted = std::dynamic_pointer_cast<TcpConn>(p.accepted);
  ASSERT_NE(accepted, nullptr);
  Pair q = Connect();
  // WriteTo copies everything up to the end of the stream into another connection.
  auto copied = accepted->WriteTo(*q.dialled);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(*copied, 4);
  std::vector<uint8_t> got(4);
  ASSERT_OK(base::ReadFull(*q.accepted, got));
  EXPECT_EQ(got, ping);
  // Only the dialled end's sending half is closed, so bytes still flow towards it.
  ASSERT_OK(accepted->Write(ping));
  ASSERT_OK(base::ReadFull(*p.dialled, got));
  EXPECT_EQ(got, ping);

  // The peer has not closed its end, so the end of stream read next comes from this call alone.
  ASSERT_OK(p.dialled->CloseRead());
  std::vector<uint8_t> buf(8);
  auto after = p.dialled->Read(buf);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(base::kEOF)) << after.error();
}

TEST(TcpConnTest, DialFailuresCarryTheBareErrnoOrTheContextCause) {
  // Borrows a port from a listener that is destroyed at the end of the block, leaving a port that
  // refuses connections.
  uint16_t closed_port = 0;
  {
    auto l = ListenTcp(Loopback());
    ASSERT_TRUE(l.has_value());
    closed_port = (*l)->LocalEndpoint().Port();
  }
  auto refused = DialTcp(base::Background(), Loopback(closed_port));
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<base::SysError>(), nullptr);
  EXPECT_EQ(refused.error().As<base::SysError>()->code, ECONNREFUSED);

  // Cancelled before dialling: the same port gave ECONNREFUSED above, so kCanceled shows that the
  // context decided the outcome.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto ended = DialTcp(ctx, Loopback(closed_port));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(base::kCanceled));

  // EPERM instead of ECONNREFUSED shows that the control's failure ends the dial before any
  // connection attempt.
  auto control_fails =
      DialTcp(base::Background(), Loopback(closed_port), std::nullopt,
              [](int) -> base::Result<void> { return std::unexpected(base::Errno(EPERM)); });
  ASSERT_FALSE(control_fails.has_value());
  EXPECT_TRUE(base::IsErrno(control_fails.error(), EPERM));
}

}  // namespace
}  // namespace p2p::network
