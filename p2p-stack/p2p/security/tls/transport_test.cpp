/*
 * Runs the transport through real handshakes over connected socket pairs, either against a second
 * transport or against a bare TLS endpoint whose protocol list or certificate the test chooses.
 * One side runs on a task and the other on the test's thread, because each blocks until the other
 * answers. Results are written into locals captured by reference and read after both sides are
 * done. The cases cover multiplexer choice, peer identity, refused certificates, failure logging
 * and cancellation, and the failure cases also check that the raw connection ends up closed.
 */
#include "p2p-stack/p2p/security/tls/transport.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/full_io.h"
#include "base/task.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/core/network/testing/sampled_always.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/security/tls/conn.h"
#include "p2p-stack/p2p/security/tls/testing/cert_builder.h"
#include "quic/tls_stream_conn.h"

namespace p2p::tls {
namespace {

using namespace std::chrono_literals;
using network::testing::SocketConn;
using network::testing::TCPConnPair;
using ::quic::handshake::tlsStreamConn;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using SecureResult = base::Result<std::shared_ptr<network::SecureConn>>;

using Node = peer::testing::NodeKey;
constexpr auto NewNode = peer::testing::NewNodeKey;

// The null Muxer is enough because New copies only the ID of each entry.
std::shared_ptr<Transport> NewTransport(const Node& node, const protocol::IDs& muxers) {
  std::vector<upgrader::StreamMuxer> list;
  for (const protocol::ID& id : muxers) list.push_back({.ID = id, .Muxer = nullptr});
  auto t = New(kID, node.key, list);
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  return *t;
}

// Runs the server side on a task while the client side runs here.
template <typename Server, typename Client>
void RunPair(Server&& server, Client&& client) {
  // The client runs to its end on this thread before the wait starts, so the 20 s bound only what
  // the server still has left to do. The assertion returns from this helper alone; the calling
  // test goes on to its own checks.
  base::Task task([&](const base::Context&) { server(); });
  client();
  ASSERT_TRUE(task.WaitFor(20s)) << "server handshake still running";
}

// The peer's view once the other side refused it: whatever alert came, then the end.
void ExpectEOF(SocketConn& raw) {
  (void)raw.SetReadDeadline(base::RealClock().Now() + 10s);
  // The content is thrown away, since only how the stream ends matters. The read deadline turns a
  // connection that was never closed into a different error, which fails the EOF check instead of
  // hanging the test.
  uint8_t buf[256];
  for (;;) {
    auto n = raw.Read(buf);
    if (n) continue;
    EXPECT_TRUE(n.error().Is(base::kEOF)) << n.error().Message();
    return;
  }
}

// Covers a whole successful connection: the agreed multiplexer, the identities each side reports,
// traffic in both directions at once and an orderly close.
TEST(TLSTransportTest, BothSidesAgreeOnTheMultiplexerInsideTheHandshake) {
  const Node client_node = NewNode();
  const Node server_node = NewNode();
  auto client = NewTransport(client_node, {"/yamux/1.0.0"});
  auto server = NewTransport(server_node, {"/yamux/1.0.0"});
  EXPECT_EQ(server->ID(), "/tls/1.0.0");
  auto [a, b] = TCPConnPair();
  // Both results start as errors, so a side that never stored its outcome cannot pass for a
  // success.
  SecureResult in = std::unexpected(base::Error("unset"));
  SecureResult out = std::unexpected(base::Error("unset"));
  // The init captures give each lambda its own copy of the shared pointer behind the structured
  // binding.
  RunPair([&, b = b] { in = server->SecureInbound(base::Background(), b, {}); },
          [&, a = a] { out = client->SecureOutbound(base::Background(), a, server_node.id); });
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  for (const auto& side : {*in, *out}) {
    EXPECT_EQ(side->ConnState().StreamMultiplexer, "/yamux/1.0.0");
    EXPECT_TRUE(side->ConnState().UsedEarlyMuxerNegotiation);
    EXPECT_EQ(side->ConnState().Security, "");
  }
  // Inbound without an expected peer: whoever proved a key is accepted as that key's peer.
  EXPECT_EQ((*in)->RemotePeer(), client_node.id);
  // The server was given no expected peer, so this key can only have come from the client's
  // certificate.
  EXPECT_TRUE((*in)->RemotePublicKey()->Equals(*client_node.key->GetPublic()));
  EXPECT_EQ((*in)->LocalPeer(), server_node.id);
  EXPECT_EQ((*out)->RemotePeer(), server_node.id);
  EXPECT_EQ((*out)->LocalAddr().Address, a->LocalAddr().Address);

  // Full duplex: each side writes a large message while the other reads it, at the same time.
  base::Bytes big(1 << 20);
  // The byte pattern wraps at 256 (index 37 gives 259, stored as 3) and takes 256 steps to repeat,
  // so lost, swapped or shifted bytes show up unless the shift is a multiple of 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  base::Bytes got_in(big.size()), got_out(big.size());
  {
    // Both directions need a reader while they are being written: 1 MiB may not fit in the socket
    // buffers, and two sides that only wrote could then block each other for good.
    base::Task writer_in([&](const base::Context&) { EXPECT_TRUE(base::WriteFull(**in, big)); });
    base::Task writer_out([&](const base::Context&) { EXPECT_TRUE(base::WriteFull(**out, big)); });
    base::Task reader_in([&](const base::Context&) { EXPECT_TRUE(base::ReadFull(**in, got_in)); });
    EXPECT_TRUE(base::ReadFull(**out, got_out));
    // got_in is filled on another thread, so its reader must be done before the comparison below.
    ASSERT_TRUE(reader_in.WaitFor(20s));
  }
  EXPECT_EQ(got_in, big);
  EXPECT_EQ(got_out, big);

  // Closing one side must reach the other as a clean end of stream, not as an error about
  // truncation, and must also close the raw connection underneath.
  ASSERT_TRUE((*out)->Close().has_value());
  uint8_t byte = 0;
  auto end = (*in)->Read(std::span(&byte, 1));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::kEOF)) << end.error().Message();
  EXPECT_TRUE(a->IsClosed());
}

// A client that offers exactly `alpn`, as another implementation may.
struct RawClientResult {
  base::Result<void> handshake;
  // The protocol the client saw agreed; meaningful only when `handshake` succeeded.
  std::string negotiated;
};

// Goes below Transport, whose ALPNList would fix the offer. The config still comes from a real
// identity expecting `server`, so only the protocol list differs from what a transport would send.
RawClientResult RawClient(const Node& node, const peer::ID& server, std::vector<std::string> alpn,
                          std::shared_ptr<SocketConn> raw) {
  auto identity = NewIdentity(*node.key);
  EXPECT_TRUE(identity.has_value());
  PeerConfig config = identity->ConfigForPeer(server);
  config.Config.NextProtos = std::move(alpn);
  rawRecordStream stream(*raw);
  auto tls = tlsStreamConn::NewClient(config.Config, stream);
  EXPECT_TRUE(tls.has_value());
  RawClientResult result{.handshake = (*tls)->Handshake(base::Background()), .negotiated = {}};
  result.negotiated = (*tls)->ConnectionState().NegotiatedProtocol;
  (void)raw->Close();
  return result;
}

// Checks the server's callback from both ends: the protocol the client sees agreed and the
// multiplexer the server reports.
TEST(TLSTransportTest, TheClientsFirstKnownMultiplexerWins) {
  const Node client_node = NewNode();
  const Node server_node = NewNode();
  auto server = NewTransport(server_node, {"/a/1", "/b/1"});
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    const char* alpn;   // what the client sees agreed
    const char* muxer;  // what the server reports
  };
  // The server has /a/1 and /b/1. In the first case the callback passes over libp2p, which is not
  // a multiplexer, and stops at /b/1 although the server lists /a/1 first. In the second it skips
  // /c/1 and takes /a/1. In the third nothing matches, so the full list stays and its last entry,
  // libp2p, is agreed.
  const Case cases[] = {
      {"client order beats ours, libp2p first does not count",
       {"libp2p", "/b/1", "/a/1"},
       "/b/1",
       "/b/1"},
      {"an unknown multiplexer is skipped", {"/c/1", "/a/1", "libp2p"}, "/a/1", "/a/1"},
      {"libp2p alone: no multiplexer", {"libp2p"}, "libp2p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TCPConnPair();
    SecureResult in = std::unexpected(base::Error("unset"));
    RawClientResult out;
    RunPair([&, b = b] { in = server->SecureInbound(base::Background(), b, client_node.id); },
            [&, a = a] { out = RawClient(client_node, server_node.id, c.offered, a); });
    ASSERT_TRUE(out.handshake.has_value()) << out.handshake.error().Message();
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    EXPECT_EQ(out.negotiated, c.alpn);
    EXPECT_EQ((*in)->ConnState().StreamMultiplexer, c.muxer);
    // The conversion to std::string makes this compare text; two const char pointers would compare
    // addresses.
    EXPECT_EQ((*in)->ConnState().UsedEarlyMuxerNegotiation, std::string(c.muxer) != "");
  }
}

// Three identities are involved: the client expects `dialled`, but the connection leads to
// `answering`, whose certificate is valid for its own key. Only the comparison of peer IDs can
// refuse it.
TEST(TLSTransportTest, DiallingAPeerThatAnswersWithAnotherKeyFails) {
  const Node client_node = NewNode();
  const Node dialled = NewNode();
  const Node answering = NewNode();
  auto client = NewTransport(client_node, {"/yamux/1.0.0"});
  auto server = NewTransport(answering, {"/yamux/1.0.0"});
  auto [a, b] = TCPConnPair();
  SecureResult in = std::unexpected(base::Error("unset"));
  SecureResult out = std::unexpected(base::Error("unset"));
  RunPair([&, b = b] { in = server->SecureInbound(base::Background(), b, {}); },
          [&, a = a] { out = client->SecureOutbound(base::Background(), a, dialled.id); });
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().Message(),
              HasSubstr("peer id mismatch: expected " + dialled.id.String() +
                        ", but remote key matches " + answering.id.String()));
  // Callers can also get at the mismatch as a typed error, with the ID that really answered.
  const auto* mismatch = out.error().As<network::ErrPeerIDMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Actual, answering.id);
  EXPECT_TRUE(a->IsClosed());
  // A TLS 1.3 server completes only after the client's Finished message, which a client that
  // rejected the certificate does not send.
  ASSERT_FALSE(in.has_value()) << "the server finished a handshake its client refused";
  EXPECT_TRUE(b->IsClosed());
}

// Runs three bad certificates in two directions, six handshakes in all, so that the dialling and
// the accepting path both have to refuse each one.
TEST(TLSTransportTest, EveryRefusedCertificateClosesTheConnection) {
  const Node node = NewNode();
  const Node peer_node = NewNode();
  const base::WallTime now = std::chrono::system_clock::now();
  auto transport = NewTransport(node, {"/yamux/1.0.0"});
  // Starts from a correct signed key extension, so the unknown critical one is the only reason
  // left to refuse the certificate.
  const testing::ExtensionsFor other_critical = [&](base::ByteSpan spki) {
    auto exts = testing::SignedBy(*peer_node.key)(spki);
    exts.push_back({.OID = "1.3.6.1.4.1.99999.1", .Critical = true, .Value = {0x05, 0x00}});
    return exts;
  };
  struct Case {
    const char* name;
    std::shared_ptr<gnutls_certificate_credentials_st> creds;
    const char* error;
  };
  // The first two certificates are valid for an hour either side of now, which rules out expiry as
  // their reason for failing; the third ran out an hour ago.
  const Case cases[] = {
      {"no extension",
       testing::MakeCredentials([](base::ByteSpan) { return std::vector<SignedKeyExtension>{}; },
                                now - 1h, now + 1h),
       "expected certificate to contain the key extension"},
      {"another critical extension", testing::MakeCredentials(other_critical, now - 1h, now + 1h),
       "certificate verification failed: "},
      {"expired", testing::MakeCredentials(testing::SignedBy(*peer_node.key), now - 2h, now - 1h),
       "certificate verification failed: "},
  };
  for (const Case& c : cases) {
    for (const bool we_dial : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (we_dial ? ", dialling" : ", accepting"));
      auto identity = NewIdentity(*peer_node.key);
      ASSERT_TRUE(identity.has_value());
      // The test peer expects nobody in particular, so a refusal has to come from the transport
      // under test.
      PeerConfig config = identity->ConfigForPeer({});
      // Swaps in the bad certificate and keeps the rest of the identity's config.
      config.Config.Certificates = c.creds;
      auto [ours, theirs] = TCPConnPair();
      rawRecordStream stream(*theirs);
      // The test peer takes the opposite TLS role: it is the server when the transport dials.
      auto peer_tls = we_dial ? tlsStreamConn::NewServer(config.Config, stream)
                              : tlsStreamConn::NewClient(config.Config, stream);
      ASSERT_TRUE(peer_tls.has_value());
      SecureResult got = std::unexpected(base::Error("unset"));
      // The transport always takes RunPair's task slot here, even when it dials, so the slot names
      // do not match the TLS roles in that case.
      RunPair(
          [&, ours = ours] {
            got = we_dial ? transport->SecureOutbound(base::Background(), ours, peer_node.id)
                          : transport->SecureInbound(base::Background(), ours, {});
          },
          // A TLS 1.3 client has finished before the server judges its certificate.
          [&] { (void)(*peer_tls)->Handshake(base::Background()); });
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      EXPECT_TRUE(ours->IsClosed());
      // Closing must be visible on the wire too: the far socket has to reach its end.
      ExpectEOF(*theirs);
    }
  }
}

// A failed inbound handshake writes the sampled peer-status line; an outbound one writes none.
TEST(TLSTransportTest, InboundFailureWritesThePeerStatusLine) {
  // Installed process-wide in place of the normal random source so that the sampled line is
  // written.
  network::testing::HundredRandom draw;
  network::SetPeerStatusRandom(&draw);
  auto transport = NewTransport(NewNode(), {});
  p2p::log::testing::LogCapture cap;
  auto [a, b] = network::testing::SocketConnPair();
  // With the far end already closed the handshake fails by itself, so no second thread is needed.
  ASSERT_TRUE(b->Close().has_value());
  ASSERT_FALSE(transport->SecureInbound(base::Background(), a, {}).has_value());
  auto [c, d] = network::testing::SocketConnPair();
  ASSERT_TRUE(d->Close().has_value());
  ASSERT_FALSE(transport->SecureOutbound(base::Background(), c, NewNode().id).has_value());
  const auto entries = cap.Entries();
  // Detaches the local `draw` before the entries are checked, since the hook would otherwise keep
  // pointing at it after the test ends.
  network::SetPeerStatusRandom(nullptr);
  // Two handshakes failed but one line is expected, because SecureInbound logs its failure and
  // SecureOutbound does not.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].component, "canonical-log");
  EXPECT_THAT(entries[0].message,
              StartsWith("CANONICAL_PEER_STATUS: peer= addr=/ip4/127.0.0.1/tcp/1002 "
                         "sample_rate=100 handshake_failure=\"tls\" err=\"tls: "));
}

// Cancels a dial that is already under way and expects the cancellation itself as the error, with
// the raw connection closed.
TEST(TLSTransportTest, TheContextBoundsTheHandshake) {
  const Node node = NewNode();
  auto transport = NewTransport(node, {});
  auto [a, b] = TCPConnPair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The peer takes the ClientHello's first byte and never answers; then the caller gives up.
  base::Task peer([&, b = b](const base::Context&) {
    // A received byte proves that the handshake has begun, so the cancellation cannot come before
    // the dial has written anything.
    uint8_t byte = 0;
    EXPECT_TRUE(b->Read(std::span(&byte, 1)).has_value());
    cancel();
  });
  // The expected ID can be any fresh one, since no certificate arrives to be compared with it.
  auto got = transport->SecureOutbound(ctx, a, NewNode().id);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().Message();
  EXPECT_TRUE(a->IsClosed());
}

}  // namespace
}  // namespace p2p::tls
