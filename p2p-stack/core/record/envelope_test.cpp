/*
 * Exercises envelopes from the signed byte layout up to opening them, using real Ed25519 keys and
 * two record types. PeerRecord is known to the record registry and covers the full path from Seal
 * through Marshal to ConsumeEnvelope, while the local TestRecord stays unregistered so that
 * signature checking and payload decoding can be told apart. The refusal tests compare message
 * prefixes or whole messages, which identify the stage that rejected the input. Changing error
 * texts in the envelope code therefore breaks these tests.
 */
#include "p2p-stack/core/record/envelope.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/testing/small_order_keys.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/core/record/pb/envelope.pb.h"

namespace p2p::record {
namespace {

namespace ma = p2p::multiaddr;

// A record type of its own that nobody registers; its fields are settable so one type covers
// the refusals of Seal.
class TestRecord final : public Record {
 public:
  std::string domain = "zerla-test-record";
  base::Bytes codec = {0x7f, 0x01};
  base::Bytes payload = {1, 2, 3};
  bool fail_marshal = false;

  base::Bytes Codec() const override { return codec; }
  std::string Domain() const override { return domain; }
  base::Result<base::Bytes> MarshalRecord() const override {
    if (fail_marshal) return std::unexpected(base::Error("no bytes today"));
    return payload;
  }
  // Accepts any bytes, so a failure to open an envelope of this type cannot come from the payload.
  base::Result<void> UnmarshalRecord(base::ByteSpan data) override {
    payload.assign(data.begin(), data.end());
    return {};
  }
};

crypto::PrivKeyPtr NewKey() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  EXPECT_TRUE(pair.has_value());
  return pair->priv;
}

// Ties the record to the signing key through its peer ID, and fixes the sequence number so that
// nothing here depends on the clock.
peer::PeerRecord SamplePeerRecord(const crypto::PrivKey& key) {
  peer::PeerRecord rec;
  rec.PeerID = *peer::IDFromPrivateKey(key);
  rec.Addrs = {*ma::Multiaddr::Parse("/ip4/192.0.2.1/udp/4001/quic-v1"),
               *ma::Multiaddr::Parse("/ip6/2001:db8::1/tcp/4001")};
  rec.Seq = 42;
  return rec;
}

TEST(EnvelopeTest, UnsignedFormIsThreeLengthPrefixedItems) {
  const base::Bytes payload(200, 0xab);
  base::Buffer buf = MakeUnsigned("libp2p-peer-record", base::Bytes{0x03, 0x01}, payload);
  const auto data = buf.Data();
  ASSERT_EQ(data.size(), 224u);
  EXPECT_EQ(data[0], 0x12);
  EXPECT_EQ(std::string(data.begin() + 1, data.begin() + 19), "libp2p-peer-record");
  // Bytes 19 to 23 are the type's length 2, the type itself, then 200 as a varint: its low seven
  // bits are 0x48, sent as 0xc8 with the continuation bit, and the remaining 1 follows.
  EXPECT_THAT(std::vector<uint8_t>(data.begin() + 19, data.begin() + 24),
              ::testing::ElementsAre(0x02, 0x03, 0x01, 0xc8, 0x01));
  EXPECT_EQ(base::Bytes(data.begin() + 24, data.end()), payload);

  // An empty item still writes its zero length, so three of them give three zero bytes.
  base::Buffer empty = MakeUnsigned("", {}, {});
  EXPECT_THAT(std::vector<uint8_t>(empty.Data().begin(), empty.Data().end()),
              ::testing::ElementsAre(0, 0, 0));
}

TEST(EnvelopeTest, SealMarshalConsumeRoundTrip) {
  auto key = NewKey();
  const peer::PeerRecord rec = SamplePeerRecord(*key);
  auto sealed = Seal(rec, *key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ((*sealed)->PayloadType, (base::Bytes{0x03, 0x01}));
  EXPECT_TRUE((*sealed)->PublicKey->Equals(*key->GetPublic()));

  auto wire = (*sealed)->Marshal();
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  auto consumed = ConsumeEnvelope(*wire, "libp2p-peer-record");
  ASSERT_TRUE(consumed.has_value()) << consumed.error().Message();
  // The two envelopes are separate objects, one sealed here and one parsed from the wire, so this
  // compares their contents.
  EXPECT_TRUE(consumed->envelope->Equal(sealed->get()));
  EXPECT_FALSE(consumed->envelope->Equal(nullptr));
  // The record arrives as its base type; the cast succeeds only if the payload type led the
  // registry to the PeerRecord factory.
  const auto* got = dynamic_cast<const peer::PeerRecord*>(consumed->record.get());
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Equal(&rec));

  // Decoded once: every later call hands out the same record.
  auto again = consumed->envelope->Record();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), consumed->record.get());

  // The caller's own record is filled from the payload too.
  peer::PeerRecord typed;
  ASSERT_TRUE(consumed->envelope->TypedRecord(typed).has_value());
  EXPECT_TRUE(typed.Equal(&rec));

  // Field 4 stays unused: the signature is field 5.
  ::record::pb::Envelope decoded;
  ASSERT_TRUE(decoded.ParseFromArray(wire->data(), static_cast<int>(wire->size())));
  EXPECT_EQ(decoded.signature().size(), 64u);
}

TEST(EnvelopeTest, ConsumeRefusals) {
  auto key = NewKey();
  auto sealed = Seal(SamplePeerRecord(*key), *key);
  ASSERT_TRUE(sealed.has_value());
  auto wire = *(*sealed)->Marshal();

  // The wire bytes are intact; only the domain differs, which changes the bytes being verified and
  // so fails the signature.
  auto wrong_domain = ConsumeEnvelope(wire, "libp2p-relay-rsvp");
  ASSERT_FALSE(wrong_domain.has_value());
  EXPECT_EQ(wrong_domain.error().Message(),
            "failed to validate envelope: invalid signature or incorrect domain");
  // The wrapping message must also keep the inner error reachable, so callers can look past the
  // stage prefix.
  ASSERT_NE(wrong_domain.error().Cause(), nullptr);
  EXPECT_EQ(wrong_domain.error().Cause()->Message(), "invalid signature or incorrect domain");

  // The payload is the last field: flipping its last byte breaks the signature, not the parse.
  ::record::pb::Envelope tampered;
  ASSERT_TRUE(tampered.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  std::string payload = tampered.payload();
  payload.back() ^= 1;
  tampered.set_payload(payload);
  const std::string tampered_wire = tampered.SerializeAsString();
  // The signature is checked before the payload is decoded, so the outcome does not depend on
  // whether the altered payload would still parse.
  auto bad_sig = ConsumeEnvelope(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(tampered_wire.data()), tampered_wire.size()),
      "libp2p-peer-record");
  ASSERT_FALSE(bad_sig.has_value());
  EXPECT_EQ(bad_sig.error().Message(),
            "failed to validate envelope: invalid signature or incorrect domain");

  // Without a key the envelope reads as an RSA key with no data.
  ::record::pb::Envelope keyless = tampered;
  // The altered payload carried over from `tampered` has no influence, because a key is needed
  // before any signature check.
  keyless.clear_public_key();
  const std::string keyless_wire = keyless.SerializeAsString();
  auto no_key = ConsumeEnvelope(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(keyless_wire.data()), keyless_wire.size()),
      "libp2p-peer-record");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_THAT(no_key.error().Message(),
              ::testing::StartsWith("failed when unmarshalling the envelope: "));

  // Every byte has its high bit set, so the first protobuf tag never ends and parsing fails.
  const base::Bytes garbage = {0xff, 0xff, 0xff};
  auto not_proto = ConsumeEnvelope(garbage, "libp2p-peer-record");
  ASSERT_FALSE(not_proto.has_value());
  EXPECT_THAT(not_proto.error().Message(),
              ::testing::StartsWith("failed when unmarshalling the envelope: "));
}

// A peer record for the peer of a small-order key, "signed" without any private key: it must
// not become what peers learn about that peer; its key is refused before the signature is read.
TEST(EnvelopeTest, ForgedRecordUnderASmallOrderKeyIsRefused) {
  const base::Bytes sig = crypto::testing::SignatureForAnyMessage();
  for (const crypto::testing::SmallOrderKey& key : crypto::testing::SmallOrderKeys()) {
    SCOPED_TRACE(key.name);
    auto pub = crypto::UnmarshalEd25519PublicKey(key.raw);
    // The raw bytes must load as a key here, since the record's peer ID is derived from it; the
    // refusal is expected later, inside ConsumeEnvelope.
    ASSERT_TRUE(pub.has_value());
    peer::PeerRecord rec;
    rec.PeerID = *peer::IDFromPublicKey(**pub);
    rec.Addrs = {*ma::Multiaddr::Parse("/ip4/203.0.113.9/udp/4001/quic-v1")};
    rec.Seq = 1;
    auto payload = rec.MarshalRecord();
    ASSERT_TRUE(payload.has_value());

    ::record::pb::Envelope forged;
    forged.mutable_public_key()->set_type(1);  // Ed25519
    forged.mutable_public_key()->set_data(key.raw.data(), key.raw.size());
    forged.set_payload_type(std::string{0x03, 0x01});
    forged.set_payload(payload->data(), payload->size());
    forged.set_signature(sig.data(), sig.size());
    const std::string wire = forged.SerializeAsString();
    auto consumed =
        ConsumeEnvelope(base::ByteSpan(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()),
                        "libp2p-peer-record");
    ASSERT_FALSE(consumed.has_value());
    // The prefix places the refusal in UnmarshalEnvelope, before ValidateEnvelope is called.
    EXPECT_EQ(consumed.error().Message(),
              "failed when unmarshalling the envelope: ed25519 public key refused: of small "
              "order, not on the curve or not canonical");
  }
}

TEST(EnvelopeTest, UnregisteredTypePassesSignatureButNotDecoding) {
  auto key = NewKey();
  TestRecord rec;
  auto sealed = Seal(rec, *key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  // ValidateEnvelope works on the raw payload and never consults the registry, so an unknown type
  // passes.
  EXPECT_TRUE(ValidateEnvelope(**sealed, rec.domain).has_value());

  auto consumed = ConsumeEnvelope(*(*sealed)->Marshal(), rec.domain);
  ASSERT_FALSE(consumed.has_value());
  EXPECT_EQ(consumed.error().Message(),
            "failed to unmarshal envelope payload: payload type is not registered");

  // The typed route needs no registration.
  auto opened = UnmarshalEnvelope(*(*sealed)->Marshal());
  ASSERT_TRUE(opened.has_value());
  TestRecord typed;
  // A new TestRecord already holds the same default payload as `rec`; without clearing it the
  // comparison below would pass even if nothing was decoded.
  typed.payload.clear();
  ASSERT_TRUE((*opened)->TypedRecord(typed).has_value());
  EXPECT_EQ(typed.payload, rec.payload);
}

TEST(EnvelopeTest, SealRefusals) {
  auto key = NewKey();
  struct Case {
    const char* name;
    void (*change)(TestRecord&);
    const char* error;
  };
  const Case cases[] = {
      {"empty domain", [](TestRecord& r) { r.domain.clear(); },
       "envelope domain must not be empty"},
      {"empty payload type", [](TestRecord& r) { r.codec.clear(); },
       "payloadType must not be empty"},
      {"record cannot marshal", [](TestRecord& r) { r.fail_marshal = true; },
       "error marshaling record: no bytes today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid record and spoils one thing, so the message can only come from
    // that change.
    TestRecord rec;
    c.change(rec);
    auto sealed = Seal(rec, *key);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace p2p::record
