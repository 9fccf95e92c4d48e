// The remote payload checks, against a hand-driven responder that sends what a correct peer
// never would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/random.h"
#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/testing/small_order_keys.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/core/network/testing/sampled_always.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/security/noise/pb/payload.pb.h"
#include "p2p-stack/p2p/security/noise/session_transport.h"
#include "p2p-stack/p2p/security/noise/testing/manual_peer.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::noise {
namespace {

using network::testing::SocketConnPair;
using ::testing::HasSubstr;
using testing::ManualPeer;
using testing::SignedPayload;

// Each call makes a new key pair, so two identities from here give different peer IDs; the
// wrong-peer case depends on that.
crypto::PrivKeyPtr NewIdentity() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  EXPECT_TRUE(pair.has_value());
  return pair->priv;
}

peer::ID IDOf(const crypto::PrivKey& key) { return *peer::IDFromPrivateKey(key); }

// Appending works because a protobuf message is a plain run of tagged fields with no overall
// length or end mark. The tag byte is the field number times 8 plus the wire type, so 0x4a is 9 *
// 8 + 2: field 9, length-delimited, here followed by length 2 and two bytes.
base::Bytes WithUnknownFields(base::Bytes payload) {
  // Field 3 (unused) and field 9, both length-delimited: a newer peer's additions.
  const uint8_t extra[] = {0x1a, 0x01, 0x00, 0x4a, 0x02, 'h', 'i'};
  payload.insert(payload.end(), std::begin(extra), std::end(extra));
  return payload;
}

// One dialing transport meets a scripted responder once per case. The cases that fail do so in the
// payload of message 2, so what is under test is the order of the checks in
// HandleRemoteHandshakePayload: parse, key, peer ID, signature.
TEST(NoisePayloadTest, ChecksThePeerBeforeTheSignature) {
  const crypto::PrivKeyPtr remote = NewIdentity();
  // A well-formed static key that the scripted peer does not use in its handshake. A signature
  // over it is genuine, yet vouches for the wrong key.
  const DHPublicKey other_static = GenerateKeypair(crypto::SecureRandom)->Public;
  using Payload = std::function<base::Bytes(const DHPublicKey& own_static)>;
  struct Case {
    const char* name;
    // When false, the dialer expects the ID of a freshly generated identity, which cannot match
    // the key in the payload.
    bool dial_right_peer;
    // Built during the handshake, not in the table, because the signature must cover the static
    // key that this case's ManualPeer holds.
    Payload payload;
    const char* error;  // nullptr: the handshake succeeds
  };
  const Case cases[] = {
      {"correct payload with unknown fields", true,
       [&](const DHPublicKey& s) { return WithUnknownFields(SignedPayload(*remote, s)); }, nullptr},
      {"signed over another static key", true,
       [&](const DHPublicKey&) { return SignedPayload(*remote, other_static); },
       "handshake signature invalid"},
      {"wrong peer and bad signature", false,
       [&](const DHPublicKey&) { return SignedPayload(*remote, other_static); },
       "peer id mismatch: expected "},
      {"not a protobuf message", true,
       [](const DHPublicKey&) {
         // Both bytes have the varint continuation bit set, so the first field tag never ends and
         // parsing fails.
         return base::Bytes{0xff, 0xff};
       },
       "error unmarshaling remote handshake payload: "},
      {"no identity key", true, [](const DHPublicKey&) { return base::Bytes{}; }, ""},
  };
  auto local = New(kID, NewIdentity(), {});
  ASSERT_TRUE(local.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketConnPair();
    // The case with two faults, wrong peer and bad signature, must report the mismatch; reporting
    // the signature would mean that the checks had changed order.
    const peer::ID dial = c.dial_right_peer ? IDOf(*remote) : IDOf(*NewIdentity());
    // Starts as an error, so a dialer that never stored its result cannot look like a successful
    // handshake.
    base::Result<std::shared_ptr<network::SecureConn>> got = std::unexpected(base::Error("unset"));
    {
      // SecureOutbound blocks until the peer answers, so it runs on a task while this thread plays
      // the responder. The init-capture gives the task its own reference to the connection.
      base::Task dialer([&, a = a](const base::Context&) {
        got = (*local)->SecureOutbound(base::Background(), a, dial);
      });
      ManualPeer peer(/*initiator=*/false, b);
      ASSERT_TRUE(peer.Receive().has_value());
      ASSERT_TRUE(peer.Send(c.payload(peer.State().LocalStatic())).has_value());
      // The dialer sends message 3 after it has accepted the payload. In the failing cases it
      // returns before that send, so waiting for a third message here would be wrong.
      if (c.error == nullptr) {
        auto third = peer.Receive();
        ASSERT_TRUE(third.has_value()) << third.error().Message();
      }
      // `got` is written by the task, so it may be examined once the task is known to have
      // finished.
      ASSERT_TRUE(dialer.WaitFor(std::chrono::seconds(10)));
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ((*got)->RemotePeer(), IDOf(*remote));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    // The typed error must be present exactly when the wrong peer was dialed; the other failures
    // must not pass for a mismatch.
    EXPECT_EQ(got.error().As<network::ErrPeerIDMismatch>() != nullptr, !c.dial_right_peer);
    EXPECT_TRUE(a->IsClosed());
  }
}

// A payload under a small-order identity key, with a signature that fits any static key.
base::Bytes ForgedPayload(base::ByteSpan raw_key) {
  // The raw parse and the marshalling are both expected to accept the key, so the refusal that the
  // test looks for has to come from the session handling the payload.
  auto key = crypto::UnmarshalEd25519PublicKey(raw_key);
  EXPECT_TRUE(key.has_value());
  auto marshalled = crypto::MarshalPublicKey(**key);
  EXPECT_TRUE(marshalled.has_value());
  const base::Bytes sig = crypto::testing::SignatureForAnyMessage();
  pb::NoiseHandshakePayload payload;
  payload.set_identity_key(marshalled->data(), marshalled->size());
  payload.set_identity_sig(sig.data(), sig.size());
  const std::string encoded = payload.SerializeAsString();
  return base::Bytes(encoded.begin(), encoded.end());
}

// Whoever dials us cannot pass for a peer whose key admits signatures nobody made: such a key is
// refused as the payload's identity, before any signature is checked.
TEST(NoisePayloadTest, SmallOrderIdentityKeysAreRefused) {
  auto local = New(kID, NewIdentity(), {});
  ASSERT_TRUE(local.has_value());
  for (const crypto::testing::SmallOrderKey& key : crypto::testing::SmallOrderKeys()) {
    SCOPED_TRACE(key.name);
    auto [a, b] = SocketConnPair();
    base::Result<std::shared_ptr<network::SecureConn>> got = std::unexpected(base::Error("unset"));
    {
      base::Task responder([&, a = a](const base::Context&) {
        got = (*local)->SecureInbound(base::Background(), a, {});
      });
      ManualPeer peer(/*initiator=*/true, b);
      ASSERT_TRUE(peer.Send({}).has_value());
      ASSERT_TRUE(peer.Receive().has_value());
      ASSERT_TRUE(peer.Send(ForgedPayload(key.raw)).has_value());
      ASSERT_TRUE(responder.WaitFor(std::chrono::seconds(10)));
    }
    // The streamed text is evaluated only if the assertion fails, which is when `got` holds a
    // session, so the dereference is valid there.
    ASSERT_FALSE(got.has_value()) << "accepted as " << (*got)->RemotePeer().String();
    EXPECT_THAT(got.error().Message(), HasSubstr("ed25519 public key refused"));
    EXPECT_TRUE(a->IsClosed());
  }
}

// Peer input that breaks the framing or the handshake messages ends the handshake with an error
// and a closed connection; nothing is read past what arrived.
TEST(NoisePayloadTest, MalformedHandshakeMessagesFailCleanly) {
  struct Case {
    const char* name;
    base::Bytes wire;  // what the "initiator" sends before hanging up
    const char* error;
  };
  // The cases stop at successive steps of ReadHandshakeMessage. One prefix byte of two fails in
  // ReadLength; 0x0020 announces 32 bytes but 2 arrive, so ReadFull fails; 0x0002 is a complete
  // frame whose 2 bytes cannot hold the ephemeral key, so HandshakeState refuses it. An empty wire
  // ends before any prefix byte and gives the plain EOF.
  const Case cases[] = {
      {"length prefix cut short", {0x00}, "error reading handshake message: unexpected EOF"},
      {"message shorter than announced",
       {0x00, 0x20, 0x01, 0x02},
       "error reading handshake message: unexpected EOF after 2 of 32 bytes"},
      {"message shorter than its key",
       {0x00, 0x02, 0x01, 0x02},
       "error reading handshake message: noise: handshake message 1 of 2 bytes is shorter"},
      {"nothing at all", {}, "error reading handshake message: EOF"},
  };
  auto local = New(kID, NewIdentity(), {"/yamux/1.0.0"});
  ASSERT_TRUE(local.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketConnPair();
    // All the bytes and the hang-up are in place before the handshake starts, so SecureInbound can
    // run on this thread: its reads find data or the end of the stream.
    ASSERT_TRUE(b->Write(c.wire).has_value());
    ASSERT_TRUE(b->Close().has_value());
    auto got = (*local)->SecureInbound(base::Background(), a, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_TRUE(a->IsClosed());
  }
}

// A failed inbound handshake writes the sampled peer-status line, through the plain transport
// and through a session transport alike; outbound failures write none.
TEST(NoisePayloadTest, InboundFailureWritesThePeerStatusLine) {
  network::testing::HundredRandom draw;
  network::SetPeerStatusRandom(&draw);
  auto t = New(kID, NewIdentity(), {});
  ASSERT_TRUE(t.has_value());
  auto st = (*t)->WithSessionOptions({});
  ASSERT_TRUE(st.has_value());
  // Plain pointers into `t` and `st`, which stay alive for the whole loop.
  network::SecureTransport* transports[] = {t->get(), st->get()};
  for (network::SecureTransport* transport : transports) {
    // A new capture for each transport, covering one inbound and one outbound failure. Exactly one
    // entry at the end therefore also shows that the outbound failure wrote nothing.
    p2p::log::testing::LogCapture cap;
    auto [a, b] = SocketConnPair();
    ASSERT_TRUE(b->Close().has_value());
    auto& secure = *transport;
    ASSERT_FALSE(secure.SecureInbound(base::Background(), a, {}).has_value());
    auto [c, d] = SocketConnPair();
    ASSERT_TRUE(d->Close().has_value());
    ASSERT_FALSE(secure.SecureOutbound(base::Background(), c, IDOf(*NewIdentity())).has_value());
    const auto entries = cap.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].component, "canonical-log");
    // The peer field is empty because the call names no expected peer and the handshake ends
    // before a payload could name one.
    EXPECT_EQ(entries[0].message,
              "CANONICAL_PEER_STATUS: peer= addr=/ip4/127.0.0.1/tcp/1002 sample_rate=100 "
              "handshake_failure=\"noise\" err=\"error reading handshake message: EOF\"");
  }
  // The sampler was given the address of a local object, so it is taken out again while that
  // object still exists.
  network::SetPeerStatusRandom(nullptr);
}

}  // namespace
}  // namespace p2p::noise
