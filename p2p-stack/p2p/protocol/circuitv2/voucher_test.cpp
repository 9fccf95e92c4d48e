/*
 * Checks the voucher record at three levels: a marshal and unmarshal round trip, decoding of
 * hand-built payloads, and a signed envelope that is opened again. The helpers make fresh key
 * pairs and a sample voucher, and the decoding test encodes protobuf messages directly, so it can
 * feed in payloads that MarshalRecord would not produce. The envelope test relies on the type
 * registration that voucher.cpp performs before main.
 */
#include "p2p-stack/p2p/protocol/circuitv2/voucher.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/voucher.pb.h"

namespace p2p::circuitv2 {
namespace {

using ::testing::HasSubstr;

struct Identity {
  crypto::PrivKeyPtr priv;
  peer::ID id;
};

Identity NewIdentity() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  return {pair->priv, *peer::IDFromPublicKey(*pair->pub)};
}

// The expiration is 1,900,000,000.7 s, so a round trip that kept the fraction would fail the
// comparison with exactly 1,900,000,000 s.
ReservationVoucher Sample(const Identity& relay, const Identity& holder) {
  ReservationVoucher v;
  v.Relay = relay.id;
  v.Peer = holder.id;
  // Sub-second parts are dropped on the wire.
  v.Expiration =
      base::WallTime(std::chrono::seconds(1'900'000'000)) + std::chrono::milliseconds(700);
  return v;
}

base::Bytes Encode(const ::circuit::pb::ReservationVoucher& msg) {
  const std::string s = msg.SerializeAsString();
  return base::Bytes(s.begin(), s.end());
}

TEST(ReservationVoucherTest, RoundTripKeepsRelayPeerAndTheSecond) {
  const Identity relay = NewIdentity();
  const Identity holder = NewIdentity();
  const ReservationVoucher v = Sample(relay, holder);
  EXPECT_EQ(v.Domain(), "libp2p-relay-rsvp");
  EXPECT_EQ(v.Codec(), (base::Bytes{0x03, 0x02}));

  auto wire = v.MarshalRecord();
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  ReservationVoucher got;
  ASSERT_TRUE(got.UnmarshalRecord(*wire).has_value());
  EXPECT_EQ(got.Relay, relay.id);
  EXPECT_EQ(got.Peer, holder.id);
  EXPECT_EQ(got.Expiration, base::WallTime(std::chrono::seconds(1'900'000'000)));
}

TEST(ReservationVoucherTest, DecodingChecksRelayThenPeerAndDefaultsTheExpiration) {
  const Identity relay = NewIdentity();
  const Identity holder = NewIdentity();
  ReservationVoucher kept = Sample(relay, holder);

  ::circuit::pb::ReservationVoucher both_bad;
  // A multihash header of code 0x12 and length 0x20 (32) followed by just 5 bytes. The peer's
  // value has 4 bytes after its header, so the count in the error tells which ID was refused.
  both_bad.set_relay("\x12\x20relay");
  both_bad.set_peer("\x12\x20peer");
  ::circuit::pb::ReservationVoucher peer_bad;
  peer_bad.set_relay(base::AsString(relay.id.Bytes()));
  // The code byte stands alone, so reading the length that must follow it runs out of input.
  peer_bad.set_peer("\x12");
  ::circuit::pb::ReservationVoucher too_late = peer_bad;
  // The copy already has a valid relay; with a valid peer too, decoding gets as far as the range
  // check on the expiration.
  too_late.set_peer(base::AsString(holder.id.Bytes()));
  too_late.set_expiration(UINT64_MAX);

  struct Case {
    const char* name;
    base::Bytes in;
    const char* error;
  };
  const Case refusals[] = {
      // Both IDs are bad: the relay's error comes back, not the peer's.
      {"relay first", Encode(both_bad), "multihash length 32 exceeds the 5 bytes left"},
      {"then peer", Encode(peer_bad), "varint truncated"},
      {"expiration beyond any time", Encode(too_late), "voucher expiration out of range"},
      {"not a voucher", {0xff}, "failed to decode circuit.pb.ReservationVoucher"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = kept.UnmarshalRecord(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(kept.Relay, relay.id) << "a refused payload leaves the record alone";
  }

  ::circuit::pb::ReservationVoucher no_expiration = too_late;
  // Both IDs are valid here, so the decode succeeds and replaces the 1,900,000,000 s that the
  // refusals left in place.
  no_expiration.clear_expiration();
  ASSERT_TRUE(kept.UnmarshalRecord(Encode(no_expiration)).has_value());
  EXPECT_EQ(kept.Expiration, base::WallTime());
}

TEST(ReservationVoucherTest, EnvelopeUnderItsDomainYieldsAVoucher) {
  const Identity relay = NewIdentity();
  auto sealed = record::Seal(Sample(relay, NewIdentity()), *relay.priv);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  const base::Bytes wire = *(*sealed)->Marshal();

  auto opened = record::ConsumeEnvelope(wire, "libp2p-relay-rsvp");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  // The cast succeeds only if the registry built a ReservationVoucher for the payload type.
  const auto* voucher = dynamic_cast<const ReservationVoucher*>(opened->record.get());
  ASSERT_NE(voucher, nullptr);
  EXPECT_EQ(voucher->Relay, relay.id);
  EXPECT_TRUE(opened->envelope->PublicKey->Equals(*relay.priv->GetPublic()));

  // The domain is part of the signed data, so the same bytes fail validation under another one.
  auto other_domain = record::ConsumeEnvelope(wire, "libp2p-peer-record");
  ASSERT_FALSE(other_domain.has_value());
  EXPECT_THAT(other_domain.error().Message(),
              ::testing::StartsWith("failed to validate envelope: "));
}

}  // namespace
}  // namespace p2p::circuitv2
