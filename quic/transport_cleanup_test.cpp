/*
 * Checks that nothing leaks when dialing, listening or a whole Transport ends. The first test
 * compares the number of open descriptors before and after calls that must fail. The second sends
 * datagrams to different ends inside a Transport, destroys it, and compares the idle buffers in
 * the pool with the number it started with.
 */
#include <dirent.h>

#include <gtest/gtest.h>

#include "base/buffer_pool.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/testing/crafted_packets.h"
#include "quic/testing/fake_quic_conn.h"
#include "quic/testing/scripted_conn.h"
#include "quic/testing/tracer_log.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

// The count includes the "." and ".." entries and the descriptor of the directory stream itself.
// That surplus is the same in each call, so only the difference between two counts means
// something.
int OpenFds() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

TEST(TransportCleanupTest, FailedPackageDialsAndListensCloseTheSocketTheyOpened) {
  const handshake::TLSConfig tls;
  struct Case {
    const char* name;
    std::function<bool()> fails;
  };
  // Each lambda returns true when its call failed. The result is a temporary that dies inside the
  // lambda, so it holds nothing open by the time descriptors are counted again.
  const Case cases[] = {
      {"dial without TLS",
       [] { return !DialAddrEarly(base::Background(), "127.0.0.1:4433", nullptr, nullptr); }},
      {"dial to an address without port",
       [&] { return !DialAddrEarly(base::Background(), "127.0.0.1", &tls, nullptr); }},
      {"dial whose connection fails",
       [&] {
         // Gone before the count: it keeps what each connection was built with.
         testing::FakeConnFactory fakes;
         // TLS settings and address are both given here, so it is the connection ending with an
         // error that makes the dial fail.
         fakes.OnClient = [](testing::FakeQuicConn& conn, const clientConnArgs&) {
           conn.End(base::Error("handshake failed"));
         };
         return !DialAddrEarly(base::Background(), "127.0.0.1:4433", &tls, nullptr);
       }},
      {"listen without TLS", [] { return !ListenAddrEarly("127.0.0.1:0", nullptr, nullptr); }},
  };
  for (const Case& c : cases) {
    // Counted afresh for each case, so a leak in one is not blamed on the next.
    const int before = OpenFds();
    EXPECT_TRUE(c.fails()) << c.name;
    EXPECT_EQ(OpenFds(), before) << c.name;
  }
}

// Every received datagram comes from this pool, so the count of idle buffers tells whether the
// Transport gave each one back, whichever queue it ended in.
TEST(TransportCleanupTest, QueuedDatagramsGiveTheirBuffersBackWhenTheTransportEnds) {
  constexpr size_t kBuffers = 40;
  // max_idle lies far above kBuffers, so the limit does not hide a returned buffer from the idle
  // count.
  base::BufferPool pool({{.capacity = 2048, .max_idle = 1024}});
  {
    // Made beforehand, so that every datagram reuses one and a lost one shows as missing.
    std::vector<base::Buffer> warm;
    // All are held at once, which forces 40 separate buffers; taking and releasing them one by one
    // could reuse a single one.
    for (size_t i = 0; i < kBuffers; ++i) warm.push_back(pool.Get(1500));
  }
  ASSERT_EQ(pool.IdleCount(), kBuffers);
  testing::FakeConnFactory fakes;
  testing::TracerLog log;
  const handshake::TLSConfig tls;
  const auto dest = protocol::GenerateConnectionID(8);
  const auto src = protocol::GenerateConnectionID(4);
  {
    auto conn =
        std::make_shared<testing::ScriptedConn>(*base::Endpoint::FromIP("127.0.0.1", 4433), &pool);
    Transport transport;
    transport.Conn = conn;
    transport.StatelessResetKey = StatelessResetKey{};
    transport.Tracer = log.Tracer();
    auto listener = transport.ListenEarly(&tls, nullptr);
    ASSERT_TRUE(listener);
    std::array<uint8_t, 4> buf{};
    // Cancelled beforehand, so the read cannot block waiting for a datagram. It runs before the
    // first delivery, which leaves the non-QUIC packets below unread.
    auto [done, cancel] = base::WithCancel(base::Background());
    cancel();
    (void)transport.ReadNonQUICPacket(done, buf);
    const base::Endpoint from = *base::Endpoint::FromIP("127.0.0.2", 5555);
    const base::Bytes packets[] = {
        testing::ZeroRTTPacket(dest, src, 300),  // waits for its Initial
        base::Bytes(100, 0x01),                  // non-QUIC, unread
        testing::UnknownVersionPacket(0x0a0a0a0a, dest.Span(), src.Span(), 1200),
        testing::ShortHeaderPacket(protocol::GenerateConnectionID(4), 100),  // reset
        testing::ClientInitial(dest, src, {}, 1199),                         // dropped
    };
    // 8 rounds of 5 packets make 40 datagrams, as many as there are warm buffers, so the pool
    // suffices even if none comes back before the end.
    for (int round = 0; round < 8; ++round) {
      for (const base::Bytes& p : packets) conn->Deliver(p, from);
    }
    // One drop per round: the 1199-byte Initial, one byte short of QUIC's 1200-byte minimum. It is
    // the last packet of each round, so the wait covers the final delivery before teardown starts.
    ASSERT_TRUE(log.WaitForDrops(logging::PacketDropReason::kUnexpectedPacket, 8));
  }
  // Counted only after the scope above has destroyed the listener, the Transport and the test's
  // hold on the connection.
  EXPECT_EQ(pool.IdleCount(), kBuffers);
}

}  // namespace
}  // namespace quic
