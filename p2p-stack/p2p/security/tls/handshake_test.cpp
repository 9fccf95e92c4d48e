#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/security/tls/testing/handshake_pump.h"
#include "quic/tls_conn.h"

namespace p2p::tls {
namespace {

using quic::handshake::quicTLSConn;
using ::testing::HasSubstr;
using testing::Pump;

using Handler = testing::FixedParamsHandler;

struct Node {
  crypto::PrivKeyPtr key;
  peer::ID id;
};

Node NewNode() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  EXPECT_TRUE(pair.has_value());
  return Node{pair->priv, peer::IDFromPrivateKey(*pair->priv).value()};
}

TEST(TLSIdentityHandshakeTest, BothSidesLearnTheOthersVerifiedKey) {
  const Node dialler = NewNode();
  const Node listener = NewNode();
  std::string key_log;
  auto client_identity =
      NewIdentity(*dialler.key, {WithKeyLogWriter([&](std::string_view l) { key_log += l; })});
  auto server_identity = NewIdentity(*listener.key);
  ASSERT_TRUE(client_identity.has_value() && server_identity.has_value());

  PeerConfig client = client_identity->ConfigForPeer(listener.id);
  PeerConfig server = server_identity->ConfigForPeer({});
  Handler handler;
  auto c = quicTLSConn::NewClient(client.Config, handler, {0x01, 0x00}, nullptr, false);
  auto s = quicTLSConn::NewServer(server.Config, handler, false);
  ASSERT_TRUE(c.has_value() && s.has_value());
  auto done = Pump(**c, **s);
  ASSERT_TRUE(done.has_value()) << done.error().Message();

  EXPECT_TRUE((*c)->ConnectionState().HandshakeComplete);
  EXPECT_EQ((*c)->ConnectionState().NegotiatedProtocol, "libp2p");
  auto server_key = client.Keys->TryPop();
  auto client_key = server.Keys->TryPop();
  ASSERT_TRUE(server_key.has_value() && client_key.has_value());
  EXPECT_TRUE((*server_key)->Equals(*listener.key->GetPublic()));
  EXPECT_TRUE((*client_key)->Equals(*dialler.key->GetPublic()));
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
  Handler handler;
  auto c = quicTLSConn::NewClient(client.Config, handler, {0x01, 0x00}, nullptr, false);
  auto s = quicTLSConn::NewServer(server.Config, handler, false);
  ASSERT_TRUE(c.has_value() && s.has_value());
  auto done = Pump(**c, **s);
  ASSERT_FALSE(done.has_value());
  const auto* mismatch = done.error().As<network::ErrPeerIDMismatch>();
  ASSERT_NE(mismatch, nullptr) << done.error().Message();
  EXPECT_EQ(mismatch->Expected, expected.id);
  EXPECT_EQ(mismatch->Actual, listener.id);
  EXPECT_NE(done.error().As<quic::handshake::TLSAlertError>(), nullptr);
  EXPECT_FALSE(client.Keys->TryPop().has_value());
  EXPECT_FALSE(server.Keys->TryPop().has_value()) << "the server never got to the client's key";
}

}  // namespace
}  // namespace p2p::tls
