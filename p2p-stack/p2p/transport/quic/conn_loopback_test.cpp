// The connection's codes on the wire, on loopback: between two transports, and from a raw QUIC
// peer, which can send the codes beyond 32 bits that no peer of this stack sends.
#include <gtest/gtest.h>

#include "base/full_io.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quic/testing/node.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;
using testing::ListenOnLoopback;
using testing::Node;
using testing::Watchdog;

// The first value that no longer fits in 32 bits; QUIC's own error codes can be as large as 62
// bits.
constexpr uint64_t k2To32 = uint64_t{1} << 32;

// A bare QUIC peer resets streams and then closes the connection with chosen codes, and the test
// checks what the transport's side reports for each.
TEST(QUICConnLoopbackTest, ARawPeersResetAndCloseCodesArriveMapped) {
  Node server;
  auto l = ListenOnLoopback(server);
  ASSERT_NE(l, nullptr);
  Node raw;  // its identity and sockets only; it dials below the transport
  auto identity = tls::NewIdentity(*raw.key);
  ASSERT_TRUE(identity.has_value());
  auto rc =
      raw.sockets->DialQUIC(Watchdog(), l->Multiaddr(), identity->ConfigForPeer(server.id).Config,
                            [](::quic::Connection&, uint64_t) { return true; });
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  auto c = l->Accept();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemotePeer(), raw.id);

  // Pairs of code sent and code reported. 7 and 2^32 - 1 (0xffffffff) fit in 32 bits and pass
  // unchanged; 2^32 does not fit and is expected as 0x1009, not cut down to 0.
  const std::pair<uint64_t, uint32_t> resets[] = {
      {7, 7}, {k2To32 - 1, 0xffffffff}, {k2To32, 0x1009}};
  for (const auto& [sent, seen] : resets) {
    SCOPED_TRACE(sent);
    auto rs = (*rc)->OpenStreamSync(Watchdog());
    ASSERT_TRUE(rs.has_value()) << rs.error().Message();
    // Opening a QUIC stream sends nothing by itself, so a byte has to be written before the other
    // side can accept it.
    const uint8_t one[1] = {1};
    ASSERT_FALSE((*rs)->Write(one).err.has_value());
    auto s = (*c)->AcceptStream();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    uint8_t got[1];
    // The byte is read before the reset, because a reset may discard data not yet delivered.
    ASSERT_TRUE(base::ReadFull(**s, got).has_value());
    (*rs)->CancelWrite(sent);
    auto after = (*s)->Read(got);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(network::IsStreamError(after.error(), network::StreamError{seen, true}))
        << after.error().Message();
  }

  // The same oversized value as a connection close is expected as 0x1008, a different substitute
  // from the one for streams.
  ASSERT_TRUE((*rc)->CloseWithError(k2To32, "").has_value());
  auto closed = (*c)->AcceptStream();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(network::IsConnError(closed.error(), network::ConnError{true, 0x1008}))
      << closed.error().Message();
  EXPECT_TRUE((*c)->Close().has_value());
}

// Close sends code 0, so if the second close replaced the first, the client would report 0 instead
// of 0x1007.
TEST(QUICConnLoopbackTest, ThePeerSeesTheFirstOfTwoCloses) {
  Node server, client;
  auto l = ListenOnLoopback(server);
  ASSERT_NE(l, nullptr);
  auto c = client.t->Dial(Watchdog(), l->Multiaddr(), server.id);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto a = l->Accept();
  ASSERT_TRUE(a.has_value()) << a.error().Message();

  EXPECT_TRUE((*a)->CloseWithError(0x1007).has_value());
  // A repeated close must still report success to its caller.
  EXPECT_TRUE((*a)->Close().has_value());
  EXPECT_TRUE((*a)->IsClosed());
  auto s = (*c)->AcceptStream();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(network::IsConnError(s.error(), network::ConnError{true, 0x1007}))
      << s.error().Message();
}

}  // namespace
}  // namespace p2p::quic
