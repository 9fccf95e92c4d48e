/*
 * Runs whole handshakes between two transports over a connected socket pair. The responder runs on
 * a task and the initiator on the test's own thread, because each side blocks until the other
 * answers. The inner scopes end the task before the responder's result is read. Most tests share
 * the Handshake helper; the refusal and cancellation tests drive the socket pair themselves
 * because they inspect the raw connections afterwards.
 */
#include "p2p-stack/p2p/security/noise/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/multiformats/testing/test_files.h"
#include "p2p-stack/p2p/security/noise/session_transport.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::noise {
namespace {

using network::testing::SocketConn;
using network::testing::SocketConnPair;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

crypto::PrivKeyPtr NewIdentity() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  EXPECT_TRUE(pair.has_value());
  return pair->priv;
}

// The default key is generated anew on each call, so two transports made without a key have
// different identities.
std::shared_ptr<Transport> NewTransport(protocol::IDs muxers = {},
                                        crypto::PrivKeyPtr key = NewIdentity()) {
  auto t = New(kID, std::move(key), std::move(muxers));
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  return *t;
}

// Both results start as the error "unset", so a side that never reported reads as a failure and
// not as a success.
struct Outcome {
  base::Result<std::shared_ptr<network::SecureConn>> client = std::unexpected(base::Error("unset"));
  base::Result<std::shared_ptr<network::SecureConn>> server = std::unexpected(base::Error("unset"));
};

// Runs the responder on a task and the initiator here, over a fresh socket pair.
Outcome Handshake(network::SecureTransport& initiator, network::SecureTransport& responder,
                  const peer::ID& dial, const peer::ID& expect_inbound = {}) {
  auto [a, b] = SocketConnPair();
  Outcome out;
  {
    // The init-capture gives the task its own shared pointer to b, while out and the transports
    // are captured by reference and have to outlive the task.
    base::Task server([&, b = b](const base::Context&) {
      out.server = responder.SecureInbound(base::Background(), b, expect_inbound);
    });
    out.client = initiator.SecureOutbound(base::Background(), a, dial);
    if (!out.client) (void)a->Close();  // lets the responder finish
  }
  return out;
}

TEST(NoiseTransportTest, NegotiatesTheMultiplexerInTheHandshake) {
  protocol::IDs many;
  // Gives /yamux/1.0.0 followed by /m/1 to /m/100, 101 entries in all. The shared entry comes
  // first, so an empty result in the last two cases comes from the length of the list and not from
  // a lack of common ground.
  for (int i = 0; i < 101; ++i) many.push_back(i == 0 ? "/yamux/1.0.0" : "/m/" + std::to_string(i));
  struct Case {
    const char* name;
    protocol::IDs initiator;
    protocol::IDs responder;
    protocol::ID want;
  };
  // An empty want still means a successful handshake, just without a multiplexer. The initiator's
  // order decides: /a, /b against /b, /a gives /a, although the responder would rather have /b.
  const Case cases[] = {
      {"both prefer yamux", {"/yamux/1.0.0", "/mplex/6.7.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"no common multiplexer", {"/yamux/1.0.0"}, {"/mplex/6.7.0"}, ""},
      {"initiator's preference wins", {"/a", "/b"}, {"/b", "/a"}, "/a"},
      {"none offered", {}, {"/yamux/1.0.0"}, ""},
      {"responder lists 101", {"/yamux/1.0.0"}, many, ""},
      {"initiator lists 101", many, {"/yamux/1.0.0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = NewTransport(c.initiator);
    auto resp = NewTransport(c.responder);
    Outcome out = Handshake(*init, *resp, resp->LocalID());
    ASSERT_TRUE(out.client.has_value()) << out.client.error().Message();
    ASSERT_TRUE(out.server.has_value()) << out.server.error().Message();
    // Both ends are checked, because they have to arrive at the same choice for the connection to
    // be usable.
    for (const auto& conn : {*out.client, *out.server}) {
      const network::ConnectionState state = conn->ConnState();
      EXPECT_EQ(state.StreamMultiplexer, c.want);
      EXPECT_EQ(state.UsedEarlyMuxerNegotiation, !c.want.empty());
      EXPECT_EQ(state.Security, "");
      EXPECT_EQ(state.Transport, "");
    }
  }
}

// The two identities are generated separately, so a session that mixed up its local and remote
// peer would fail these comparisons.
TEST(NoiseTransportTest, AuthenticatesBothPeers) {
  auto init = NewTransport();
  auto resp = NewTransport();
  // Inbound with no expected peer takes whoever proves its key.
  Outcome out = Handshake(*init, *resp, resp->LocalID());
  ASSERT_TRUE(out.client.has_value()) << out.client.error().Message();
  ASSERT_TRUE(out.server.has_value()) << out.server.error().Message();
  EXPECT_EQ((*out.server)->RemotePeer(), init->LocalID());
  EXPECT_EQ((*out.client)->RemotePeer(), resp->LocalID());
  EXPECT_EQ((*out.server)->LocalPeer(), resp->LocalID());
  EXPECT_TRUE((*out.client)->RemotePublicKey()->Equals(*resp->PrivateKey()->GetPublic()));
  EXPECT_EQ((*out.client)->RemoteAddr().Address, "127.0.0.1:1002");
}

// The initiator sees the responder's identity first, so in the outbound cases it fails and the
// responder fails in turn when the connection closes. The responder learns who dialled only from
// the last message, so in the inbound case the initiator has already succeeded by the time it is
// refused.
TEST(NoiseTransportTest, RefusesTheWrongPeerAndClosesTheConnection) {
  auto init = NewTransport();
  auto resp = NewTransport();
  // A third identity that neither side holds, so it can never match the key that is proved.
  const peer::ID other = NewTransport()->LocalID();
  struct Case {
    const char* name;
    peer::ID dial;
    peer::ID inbound_expects;
    bool client_fails;
    bool server_fails;
  };
  // An empty peer ID does not mean "anyone" when dialling: the second case expects a mismatch
  // whose expected ID is empty.
  const Case cases[] = {
      {"outbound to another peer", other, {}, true, true},
      {"outbound with no peer named", {}, {}, true, true},
      {"inbound expecting another peer", resp->LocalID(), other, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair is made here because the check at the end needs both raw connections. Unlike in
    // Handshake, nothing closes a after a failed dial; the session has to do it, or the responder
    // would go on waiting for the next message.
    auto [a, b] = SocketConnPair();
    Outcome out;
    {
      base::Task server([&, b = b](const base::Context&) {
        out.server = resp->SecureInbound(base::Background(), b, c.inbound_expects);
      });
      out.client = init->SecureOutbound(base::Background(), a, c.dial);
      if (out.client) {
        // The initiator finished first; it learns of the refusal from the closed connection.
        uint8_t byte[1];
        // Blocks until the responder closes its end. An error and a read of zero bytes both count
        // as closed; a byte of data would not.
        auto n = (*out.client)->Read(byte);
        EXPECT_TRUE(!n.has_value() || *n == 0);
      }
    }
    EXPECT_EQ(!out.client.has_value(), c.client_fails);
    EXPECT_EQ(!out.server.has_value(), c.server_fails);
    // Only the side that made the comparison holds the typed mismatch. When the client fails, the
    // server's error is a mere consequence of the closed connection, so it is not inspected.
    const auto& failed = c.client_fails ? out.client : out.server;
    ASSERT_FALSE(failed.has_value());
    const auto* mismatch = failed.error().As<network::ErrPeerIDMismatch>();
    ASSERT_NE(mismatch, nullptr) << failed.error().Message();
    // In the inbound case, for example, the expected ID is other and the actual one is the
    // initiator's own, since the responder is the side that checked.
    const peer::ID& expected = c.client_fails ? c.dial : c.inbound_expects;
    const peer::ID& actual = c.client_fails ? resp->LocalID() : init->LocalID();
    EXPECT_EQ(mismatch->Expected, expected);
    EXPECT_EQ(mismatch->Actual, actual);
    EXPECT_EQ(failed.error().Message(), "peer id mismatch: expected " + expected.String() +
                                            ", but remote key matches " + actual.String());
    // The refusing side must have closed its own end: a for the initiator, b for the responder.
    EXPECT_TRUE((c.client_fails ? a : b)->IsClosed());
  }
}

// All four identity key types, one round trip each.
TEST(NoiseTransportTest, EveryIdentityKeyTypeWorks) {
  const auto doc = nlohmann::json::parse(multiformats::testing::ReadTestFile(
      multiformats::testing::TestDataPath(__FILE__, "libp2p-peer-ids.json")));
  for (const auto& k : doc["keys"]) {
    SCOPED_TRACE(k["key_type"].get<std::string>());
    auto key = crypto::UnmarshalPrivateKey(
        multiformats::testing::FromHex(k["private_key_protobuf"].get<std::string>()));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    // The key signs as initiator and as responder, against an Ed25519 peer.
    auto under_test = NewTransport({}, *key);
    auto ed25519 = NewTransport();
    const std::pair<Transport*, Transport*> roles[] = {{under_test.get(), ed25519.get()},
                                                       {ed25519.get(), under_test.get()}};
    // The dialled ID follows the role, so the key under test is checked once as the expected
    // responder and once as the inbound peer.
    for (auto [init, resp] : roles) {
      Outcome out = Handshake(*init, *resp, resp->LocalID());
      ASSERT_TRUE(out.client.has_value()) << out.client.error().Message();
      ASSERT_TRUE(out.server.has_value()) << out.server.error().Message();
      EXPECT_EQ((*out.server)->RemotePeer(), init->LocalID());
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      // Write and read can share one thread because the short message waits in the socket until it
      // is read.
      ASSERT_TRUE((*out.client)->Write(ping).has_value());
      // There is room for more than the four bytes sent, so surplus data would show up in the
      // comparison.
      uint8_t got[8];
      auto n = (*out.server)->Read(got);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(std::string(got, got + *n), "ping");
    }
  }
}

TEST(NoiseTransportTest, CancellingTheContextMidHandshakeClosesTheConnection) {
  auto init = NewTransport();
  auto [a, b] = SocketConnPair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::shared_ptr<network::SecureConn>> got = std::unexpected(base::Error("unset"));
  {
    // The dial runs on the task here, which leaves this thread free to play a peer that reads the
    // first message and then stays silent.
    base::Task dial([&, a = a, ctx = ctx](const base::Context&) {
      got = init->SecureOutbound(ctx, a, NewTransport()->LocalID());
    });
    // Message 1 has arrived: the initiator now waits for an answer that never comes.
    uint8_t first[34];
    // Waiting for the message before cancelling makes sure that the handshake is under way; an
    // earlier cancel could be noticed before anything was sent.
    ASSERT_TRUE(b->Read(first).has_value());
    cancel();
    // Ten seconds is only an upper bound, so that a handshake that ignores the cancel is reported
    // as a failure here.
    ASSERT_TRUE(dial.WaitFor(10s)) << "the handshake task outlived its context";
  }
  ASSERT_FALSE(got.has_value());
  // The caller has to see the cancellation itself, not the read error that closing the connection
  // causes.
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().Message();
  EXPECT_TRUE(a->IsClosed());
  uint8_t byte[1];
  auto n = b->Read(byte);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(base::kEOF)) << "the peer sees the connection closed";
}

}  // namespace
}  // namespace p2p::noise
