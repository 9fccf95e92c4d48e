/*
 * Runs QUIC handshakes in memory between two identities' configurations and checks what the key
 * queues hold afterwards. A test makes node keys, turns them into identities, specialises each
 * with ConfigForPeer and passes both to RunHandshake, whose `done` carries the outcome. The client
 * names the peer it expects while the server accepts any, so a wrong peer is caught on the
 * client's side. The last test instead reruns the first one, among others, in a child process.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/security/tls/testing/cert_builder.h"
#include "p2p-stack/p2p/security/tls/testing/handshake_pump.h"
#include "quic/tls_conn.h"

namespace p2p::tls {
namespace {

using quic::handshake::quicTLSConn;
using ::testing::HasSubstr;
using testing::Pump;

using Handler = testing::FixedParamsHandler;

using Node = peer::testing::NodeKey;
constexpr auto NewNode = peer::testing::NewNodeKey;

// A QUIC handshake in memory between the two configurations, pumped until it ends.
struct PumpedHandshake {
  // Declared before the connections, which are built with it, so it is destroyed after them.
  Handler handler;
  std::unique_ptr<quicTLSConn> client;
  std::unique_ptr<quicTLSConn> server;
  base::Result<void> done;
};

std::unique_ptr<PumpedHandshake> RunHandshake(PeerConfig& client, PeerConfig& server) {
  // Lives on the heap so that `handler` keeps its address when the result is returned.
  auto h = std::make_unique<PumpedHandshake>();
  auto c = quicTLSConn::NewClient(client.Config, h->handler, {0x01, 0x00}, nullptr, false);
  auto s = quicTLSConn::NewServer(server.Config, h->handler, false);
  EXPECT_TRUE(c.has_value() && s.has_value());
  h->client = std::move(*c);
  h->server = std::move(*s);
  h->done = Pump(*h->client, *h->server);
  return h;
}

TEST(TLSIdentityHandshakeTest, BothSidesLearnTheOthersVerifiedKey) {
  const Node dialler = NewNode();
  const Node listener = NewNode();
  std::string key_log;
  // `key_log` is captured by reference and declared before the identity, so it outlives the writer
  // that appends to it.
  auto client_identity =
      NewIdentity(*dialler.key, {WithKeyLogWriter([&](std::string_view l) { key_log += l; })});
  auto server_identity = NewIdentity(*listener.key);
  ASSERT_TRUE(client_identity.has_value() && server_identity.has_value());

  PeerConfig client = client_identity->ConfigForPeer(listener.id);
  PeerConfig server = server_identity->ConfigForPeer({});
  auto h = RunHandshake(client, server);
  ASSERT_TRUE(h->done.has_value()) << h->done.error().Message();

  EXPECT_TRUE(h->client->ConnectionState().HandshakeComplete);
  EXPECT_EQ(h->client->ConnectionState().NegotiatedProtocol, "libp2p");
  // A queue holds the other side's key: the client's yields the listener's, the server's the
  // dialler's.
  auto server_key = client.Keys->TryPop();
  auto client_key = server.Keys->TryPop();
  ASSERT_TRUE(server_key.has_value() && client_key.has_value());
  EXPECT_TRUE((*server_key)->Equals(*listener.key->GetPublic()));
  EXPECT_TRUE((*client_key)->Equals(*dialler.key->GetPublic()));
  // One label belongs to the handshake stage and the other to application data, so the log must
  // cover both.
  EXPECT_THAT(key_log, HasSubstr("CLIENT_HANDSHAKE_TRAFFIC_SECRET "));
  EXPECT_THAT(key_log, HasSubstr("SERVER_TRAFFIC_SECRET_0 "));
}

TEST(TLSIdentityHandshakeTest, DiallingTheWrongPeerFailsWithTheMismatch) {
  const Node dialler = NewNode();
  const Node listener = NewNode();
  const Node expected = NewNode();
  auto client_identity = NewIdentity(*dialler.key);
  auto server_identity = NewIdentity(*listener.key);
  ASSERT_TRUE(client_identity.has_value() && server_identity.has_value());

  PeerConfig client = client_identity->ConfigForPeer(expected.id);
  PeerConfig server = server_identity->ConfigForPeer({});
  // Copies the result out; the connections are destroyed at the end of this statement, while both
  // queues live on in the configs.
  const base::Result<void> done = RunHandshake(client, server)->done;
  ASSERT_FALSE(done.has_value());
  const auto* mismatch = done.error().As<network::ErrPeerIDMismatch>();
  ASSERT_NE(mismatch, nullptr) << done.error().Message();
  EXPECT_EQ(mismatch->Expected, expected.id);
  EXPECT_EQ(mismatch->Actual, listener.id);
  EXPECT_NE(done.error().As<quic::handshake::TLSAlertError>(), nullptr);
  EXPECT_FALSE(client.Keys->TryPop().has_value());
  // In TLS 1.3 the client sends its certificate after it has checked the server's, so it stopped
  // before sending one.
  EXPECT_FALSE(server.Keys->TryPop().has_value()) << "the server never got to the client's key";
}

TEST(TLSIdentityHandshakeTest, AServerCertificateWithoutTheExtensionFails) {
  using namespace std::chrono_literals;
  const Node dialler = NewNode();
  const Node listener = NewNode();
  auto client_identity = NewIdentity(*dialler.key);
  auto server_identity = NewIdentity(*listener.key);
  ASSERT_TRUE(client_identity.has_value() && server_identity.has_value());

  PeerConfig client = client_identity->ConfigForPeer(listener.id);
  PeerConfig server = server_identity->ConfigForPeer({});
  const base::WallTime now = std::chrono::system_clock::now();
  // Swaps in a self-signed certificate that is in date but lacks the extension. The expected peer
  // is still the listener, yet the error is the missing extension, since without a proven key
  // there is no ID to compare.
  server.Config.Certificates = testing::MakeCredentials(
      [](base::ByteSpan) { return std::vector<SignedKeyExtension>{}; }, now - 1h, now + 1h);
  const base::Result<void> done = RunHandshake(client, server)->done;
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Message(),
              HasSubstr("expected certificate to contain the key extension"));
  EXPECT_FALSE(client.Keys->TryPop().has_value());
  EXPECT_TRUE(client.Keys->IsClosed());
}

// GnuTLS writes every session's secrets to the file SSLKEYLOGFILE names unless the session has a
// key-log function of its own: a child with it set runs QUIC's and the byte stream's handshakes.
TEST(TLSIdentityHandshakeTest, SSLKEYLOGFILEReceivesNothing) {
  base::testing::TempDir dir;
  const std::string keylog = dir.Join("keys.log");
  // The link is resolved here because in the child /proc/self/exe would name `env`. The filter
  // leaves this test out, so the child does not start further children.
  auto out = base::testing::RunCommand(
      {"env", "SSLKEYLOGFILE=" + keylog, std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=TLSIdentityHandshakeTest.BothSidesLearnTheOthersVerifiedKey:"
       "TLSTransportTest.BothSidesAgreeOnTheMultiplexerInsideTheHandshake"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // gtest also passes when a filter matches fewer tests, so the count proves that both ran.
  EXPECT_NE(out->find("[  PASSED  ] 2 tests"), std::string::npos) << *out;
  EXPECT_TRUE(!std::filesystem::exists(keylog) || std::filesystem::file_size(keylog) == 0)
      << "secrets went to " << keylog;
}

}  // namespace
}  // namespace p2p::tls
