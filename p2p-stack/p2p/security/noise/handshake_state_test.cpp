/*
 * Tests the handshake state by driving an initiator and a responder against each other in memory.
 * Fixed ephemeral keys make the output reproducible, so the vector test can compare each message
 * byte for byte and go on through the transport ciphers. The other tests use fresh random keys and
 * check refusals: damaged messages, an all-zero ephemeral key, a write out of turn and a message
 * over the size limit. Messages alternate by index, with even ones written by the initiator.
 */
#include "p2p-stack/p2p/security/noise/handshake_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "p2p-stack/multiformats/testing/test_files.h"
#include "p2p-stack/p2p/security/noise/cipher_state.h"
#include "p2p-stack/p2p/security/noise/x25519.h"

namespace p2p::noise {
namespace {

using multiformats::testing::FromHex;
using multiformats::testing::ReadTestFile;
using multiformats::testing::TestDataPath;
using multiformats::testing::ToHex;

// A source that hands out one fixed private key, as the published vectors fix the ephemerals.
crypto::RandomSource FixedKey(base::Bytes key) {
  return [key = std::move(key)](std::span<uint8_t> out) -> base::Result<void> {
    // An exact match is required, so a vector with a wrong-sized ephemeral fails the handshake
    // instead of giving a partly filled key.
    if (out.size() != key.size()) return std::unexpected(base::Error("unexpected key length"));
    std::copy(key.begin(), key.end(), out.begin());
    return {};
  };
}

// `side` is the prefix of the JSON fields, so "init" reads init_static, init_prologue and
// init_ephemeral. The check inside is an EXPECT because gtest's ASSERT macros work only in
// functions returning void.
HandshakeState NewState(bool initiator, const nlohmann::json& v, const std::string& side) {
  auto keypair = KeypairFromPrivate(FromHex(v[side + "_static"].get<std::string>()));
  EXPECT_TRUE(keypair.has_value());
  return HandshakeState(HandshakeConfig{
      .Initiator = initiator,
      .Prologue = FromHex(v[side + "_prologue"].get<std::string>()),
      .StaticKeypair = *keypair,
      .EphemeralRandom = FixedKey(FromHex(v[side + "_ephemeral"].get<std::string>())),
  });
}

// Every published vector: the three handshake messages byte for byte, both sides reading what
// the other wrote, the handshake hash, and the transport messages after the split through the
// cipher states of the right direction.
TEST(HandshakeStateTest, ReproducesPublishedVectors) {
  const auto doc =
      nlohmann::json::parse(ReadTestFile(TestDataPath(__FILE__, "noise-xx-vectors.json")));
  // Pinning the count makes a vector lost from the file a failure rather than a silent loss of
  // coverage.
  ASSERT_EQ(doc["vectors"].size(), 2u);
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["origin"].get<std::string>());
    ASSERT_EQ(v["protocol_name"].get<std::string>(), kProtocolName);
    HandshakeState init = NewState(true, v, "init");
    HandshakeState resp = NewState(false, v, "resp");
    const auto& messages = v["messages"];
    // Three handshake messages and at least one transport message; with fewer, the loop after the
    // split would test nothing.
    ASSERT_GE(messages.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      HandshakeState& writer = i % 2 == 0 ? init : resp;
      HandshakeState& reader = i % 2 == 0 ? resp : init;
      const base::Bytes payload = FromHex(messages[i]["payload"].get<std::string>());
      // Sized exactly, so the comparison of *written with out.size() also checks NextMessageLength
      // against what was really written.
      base::Bytes out(writer.NextMessageLength(payload.size()));
      auto written = writer.WriteMessage(payload, out);
      ASSERT_TRUE(written.has_value()) << written.error().Message();
      EXPECT_EQ(*written, out.size());
      EXPECT_EQ(ToHex(out), messages[i]["ciphertext"].get<std::string>());
      auto read = reader.ReadMessage(out);
      ASSERT_TRUE(read.has_value()) << read.error().Message();
      EXPECT_EQ(*read, payload);
    }
    ASSERT_TRUE(init.Finished() && resp.Finished());
    EXPECT_EQ(init.HandshakeHash(), resp.HandshakeHash());
    // The hash is optional in a vector; the comparison between the two sides above runs either
    // way.
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(ToHex(init.HandshakeHash()), v["handshake_hash"].get<std::string>());
    }
    ASSERT_EQ(init.RemoteStatic(), resp.LocalStatic());
    ASSERT_EQ(resp.RemoteStatic(), init.LocalStatic());

    auto init_states = init.TakeCipherStates();
    auto resp_states = resp.TakeCipherStates();
    ASSERT_TRUE(init_states && resp_states);
    EXPECT_FALSE(init.TakeCipherStates().has_value()) << "handed out twice";
    for (size_t i = 3; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      // Numbering continues from the handshake, so message 3 comes from the responder and uses the
      // `second` states, message 4 from the initiator with the `first` ones. Each state counts its
      // own messages, so those of one direction must be handled in file order.
      const bool from_initiator = i % 2 == 0;
      CipherState& enc = from_initiator ? init_states->first : resp_states->second;
      CipherState& dec = from_initiator ? resp_states->first : init_states->second;
      base::Bytes buf = FromHex(messages[i]["payload"].get<std::string>());
      // Kept as a separate copy because sealing overwrites `buf`.
      const base::Bytes payload = buf;
      // Growing the buffer keeps the payload at the front and adds 16 bytes for the tag, so the
      // calls below seal and open in place.
      buf.resize(payload.size() + kTagLen);
      auto sealed = enc.EncryptWithAd({}, base::ByteSpan(buf).first(payload.size()), buf);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
      EXPECT_EQ(ToHex(buf), messages[i]["ciphertext"].get<std::string>());
      auto opened = dec.DecryptWithAd({}, buf, buf);
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      buf.resize(*opened);
      EXPECT_EQ(buf, payload);
    }
  }
}

struct Pair {
  HandshakeState init;
  HandshakeState resp;
};

// Both prologues stay empty and therefore match, and the ephemeral keys come from the default
// secure source.
Pair FreshPair() {
  auto si = GenerateKeypair(crypto::SecureRandom);
  auto sr = GenerateKeypair(crypto::SecureRandom);
  EXPECT_TRUE(si && sr);
  return Pair{HandshakeState({.Initiator = true, .StaticKeypair = *si}),
              HandshakeState({.Initiator = false, .StaticKeypair = *sr})};
}

base::Bytes Write(HandshakeState& hs, base::ByteSpan payload) {
  base::Bytes out(hs.NextMessageLength(payload.size()));
  auto n = hs.WriteMessage(payload, out);
  EXPECT_TRUE(n.has_value()) << n.error().Message();
  return out;
}

// Input from the peer that breaks the message layout: too short for the keys and tags the
// message must carry, or altered in transit. Each is refused, and the state stays refused.
TEST(HandshakeStateTest, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    size_t message;  // which message (0-based) is damaged
    std::function<void(base::Bytes&)> damage;
    const char* error;
  };
  // The short cases sit one byte under the minimum (31 of 32, 95 of 96) or are empty. In the
  // second message bytes 0 to 31 are the plain ephemeral key and 32 to 79 the encrypted static
  // key, so flipping a bit in byte 40 hits the latter. The last byte of the third message belongs
  // to the payload's tag.
  const Case cases[] = {
      {"first message short of its key", 0, [](base::Bytes& m) { m.resize(31); },
       "handshake message 1 of 31 bytes is shorter than the 32 it needs"},
      {"second message without its payload tag", 1, [](base::Bytes& m) { m.resize(95); },
       "handshake message 2 of 95 bytes is shorter than the 96 it needs"},
      {"third message empty", 2, [](base::Bytes& m) { m.clear(); },
       "handshake message 3 of 0 bytes is shorter than the 64 it needs"},
      {"encrypted static key altered", 1, [](base::Bytes& m) { m[40] ^= 1; },
       "message authentication failed"},
      {"payload tag altered", 2, [](base::Bytes& m) { m.back() ^= 0x80; },
       "message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = FreshPair();
    const uint8_t payload[] = {'h', 'i'};
    for (size_t i = 0; i <= c.message; ++i) {
      HandshakeState& writer = i % 2 == 0 ? p.init : p.resp;
      HandshakeState& reader = i % 2 == 0 ? p.resp : p.init;
      base::Bytes m = Write(writer, payload);
      // Messages ahead of the damaged one must pass, so that the reader is at the intended step
      // when the damage arrives.
      if (i < c.message) {
        ASSERT_TRUE(reader.ReadMessage(m).has_value());
        continue;
      }
      c.damage(m);
      auto got = reader.ReadMessage(m);
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      base::Bytes out(64);
      // After a failed read it is still not this side's turn, yet the earlier failure is what gets
      // reported, because Usable tests it first.
      auto again = reader.WriteMessage({}, out);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Message(), "noise: handshake failed earlier");
      EXPECT_FALSE(reader.TakeCipherStates().has_value());
    }
  }
}

// An all-zero ephemeral key is read like any other; the first DH with it must fail rather than
// key the session with a secret everyone knows.
TEST(HandshakeStateTest, RefusesLowOrderEphemeralKey) {
  Pair p = FreshPair();
  base::Bytes m = Write(p.init, {});
  // With an empty payload the first message is just the 32-byte key, so this zeroes the key and
  // nothing else.
  std::fill(m.begin(), m.end(), 0);
  // The first message involves no key agreement, so the read succeeds. The error appears when the
  // responder writes its reply and reaches the EE token.
  ASSERT_TRUE(p.resp.ReadMessage(m).has_value());
  base::Bytes out(p.resp.NextMessageLength(0));
  auto written = p.resp.WriteMessage({}, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().Message().find("x25519: shared secret"), std::string::npos)
      << written.error().Message();
}

TEST(HandshakeStateTest, KeepsTurnsAndTheMessageLimit) {
  Pair p = FreshPair();
  base::Bytes out(100);
  auto early = p.resp.WriteMessage({}, out);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "noise: not this side's turn to write message 1");

  // 65535 - 32 + 1 = 65504 payload bytes plus the 32-byte key make 65536, one over the limit. The
  // output buffer holds all 65536, so it is the limit that refuses and not a lack of room.
  const base::Bytes too_big(kMaxMessageLen - 32 + 1);
  base::Bytes big_out(kMaxMessageLen + 1);
  auto big = p.init.WriteMessage(too_big, big_out);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "noise: handshake message of 65536 bytes exceeds 65535");
}

}  // namespace
}  // namespace p2p::noise
