/*
 * Checks the peer conversion in both directions and the presence rules of the generated circuit
 * messages it relies on. The conversion tests build a message with `PeerInfoToPeerV2`, or by hand
 * where it must be malformed, and read it back with `PeerToPeerInfoV2`. The message test encodes
 * and decodes partly filled messages to tell an unset field from one holding its default value.
 */
#include "p2p-stack/p2p/protocol/circuitv2/pbconv.h"

#include <string>

#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::circuitv2 {
namespace {

namespace ma = p2p::multiaddr;
namespace pb = ::circuit::pb;

// The key pair is random, so the ID differs on each call and no expectation may depend on its
// value.
peer::ID NewID() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  return *peer::IDFromPublicKey(*pair->pub);
}

ma::Multiaddr MA(const char* text) { return *ma::Multiaddr::Parse(text); }

TEST(PeerConversionTest, RoundTripKeepsIDAndAddressesInOrder) {
  const peer::AddrInfo info{
      .ID = NewID(),
      .Addrs = {MA("/ip4/192.0.2.1/udp/4001/quic-v1"), MA("/ip6/2001:db8::1/tcp/4001")}};
  const pb::Peer p = PeerInfoToPeerV2(info);
  auto back = PeerToPeerInfoV2(&p);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, info);
}

TEST(PeerConversionTest, RefusalsAndSkippedAddresses) {
  EXPECT_EQ(PeerToPeerInfoV2(nullptr).error().Message(), "nil peer");

  pb::Peer not_multihash;
  // The multihash header names SHA2-256 (0x12) and a digest of 0x20 = 32 bytes, but only the 5
  // bytes of "short" follow.
  not_multihash.set_id("\x12\x20short");
  auto bad_id = PeerToPeerInfoV2(&not_multihash);
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_FALSE(bad_id.error().Message().empty());

  const ma::Multiaddr first = MA("/ip4/192.0.2.1/tcp/1");
  const ma::Multiaddr third = MA("/ip4/192.0.2.3/udp/3/quic-v1");
  pb::Peer p = PeerInfoToPeerV2({.ID = NewID(), .Addrs = {first, third}});
  p.mutable_addrs()->Add(std::string("\xff\xff\xff"));
  // Placing the bad entry between two good ones shows that reading goes on after a skip.
  p.mutable_addrs()->SwapElements(1, 2);  // the garbage is now the second address
  auto got = PeerToPeerInfoV2(&p);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Addrs, (std::vector<ma::Multiaddr>{first, third}));
}

// Absent fields read as their defaults, and stay absent through an encode and a decode.
TEST(CircuitMessagesTest, PresenceSurvivesTheWireAndStatusesPrintByName) {
  pb::HopMessage reply;
  reply.set_type(pb::HopMessage::STATUS);
  pb::HopMessage hop;
  ASSERT_TRUE(hop.ParseFromString(reply.SerializeAsString()));
  EXPECT_FALSE(hop.has_status());
  EXPECT_EQ(hop.status(), pb::UNUSED);
  EXPECT_FALSE(hop.has_reservation());
  EXPECT_FALSE(hop.has_limit());
  // Reading through an absent submessage yields its default instance, so no `has_limit` check is
  // needed first.
  EXPECT_EQ(hop.limit().duration(), 0u);

  pb::StopMessage request;
  request.mutable_peer()->set_id("x");
  pb::StopMessage stop;
  ASSERT_TRUE(stop.ParseFromString(request.SerializeAsString()));
  EXPECT_FALSE(stop.has_type());
  EXPECT_EQ(stop.type(), pb::StopMessage::CONNECT);
  EXPECT_TRUE(stop.has_peer());

  // A zero set on purpose is not an absent field.
  pb::HopMessage reserve;
  reserve.set_type(pb::HopMessage::RESERVE);
  // The explicit length of 2 matters: built from the bare literal, the string would end at the NUL
  // and lose the value byte. 0x08 is the tag of field 1 as a varint.
  EXPECT_EQ(reserve.SerializeAsString(), std::string("\x08\x00", 2));
  EXPECT_EQ(pb::HopMessage().type(), pb::HopMessage::RESERVE);

  struct Case {
    int value;
    const char* name;
  };
  // 999 belongs to no status, and the name lookup answers it with an empty string.
  const Case statuses[] = {{0, "UNUSED"},
                           {100, "OK"},
                           {200, "RESERVATION_REFUSED"},
                           {201, "RESOURCE_LIMIT_EXCEEDED"},
                           {202, "PERMISSION_DENIED"},
                           {203, "CONNECTION_FAILED"},
                           {204, "NO_RESERVATION"},
                           {400, "MALFORMED_MESSAGE"},
                           {401, "UNEXPECTED_MESSAGE"},
                           {999, ""}};
  for (const Case& c : statuses) {
    EXPECT_EQ(pb::Status_Name(static_cast<pb::Status>(c.value)), c.name) << c.value;
  }
  EXPECT_EQ(pb::HopMessage::Type_Name(pb::HopMessage::CONNECT), "CONNECT");
  EXPECT_EQ(pb::StopMessage::Type_Name(pb::StopMessage::STATUS), "STATUS");
}

}  // namespace
}  // namespace p2p::circuitv2
