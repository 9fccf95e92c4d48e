/*
 * Checks peer records from sequence number to wire bytes and back. A scripted clock drives the
 * sequence generator, then a record built from address info is encoded, decoded and compared. A
 * hand-built protobuf message shows which malformed parts decoding drops and which make it fail.
 */
#include "p2p-stack/core/peer/peer_record.h"

#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/peer/pb/peer_record.pb.h"

namespace p2p::peer {
namespace {

namespace ma = p2p::multiaddr;

ID NewID() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  return *IDFromPublicKey(*pair->pub);
}

std::string AsString(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(PeerRecordTest, SequenceRisesEvenWhenTheClockDoesNot) {
  // Clock readings in order: a first value, the same tick again, a step back, a jump ahead.
  const uint64_t readings[] = {1000, 1000, 400, 5000, 5000};
  // A reading above the last result is used as it is; otherwise the result is the last one plus
  // one. So 1000 repeats as 1001, the step back to 400 gives 1002, and 5000 is taken directly
  // before its repeat gives 5001.
  const uint64_t want[] = {1000, 1001, 1002, 5000, 5001};
  size_t next = 0;
  // The lambda walks the fixed array, so asking for more than five readings would run past its
  // end.
  TimestampSequence sequence([&] { return readings[next++]; });
  for (uint64_t expected : want) EXPECT_EQ(sequence.Next(), expected);

  const uint64_t a = TimestampSeq();
  EXPECT_LT(a, TimestampSeq());
}

TEST(PeerRecordTest, ProtobufFormAndRoundTrip) {
  PeerRecord rec = PeerRecordFromAddrInfo(
      AddrInfo{.ID = NewID(),
               .Addrs = {*ma::Multiaddr::Parse("/ip4/127.0.0.1/tcp/1"),
                         *ma::Multiaddr::Parse("/dns4/example.com/udp/2/quic-v1")}});
  EXPECT_GT(rec.Seq, 0u);
  const ::peer::pb::PeerRecord msg = rec.ToProtobuf();
  EXPECT_EQ(msg.peer_id(), AsString(rec.PeerID.Marshal()));
  ASSERT_EQ(msg.addresses_size(), 2);
  EXPECT_EQ(msg.addresses(1).multiaddr(), AsString(rec.Addrs[1].Bytes()));
  EXPECT_EQ(msg.seq(), rec.Seq);

  auto bytes = rec.MarshalRecord();
  ASSERT_TRUE(bytes.has_value());
  PeerRecord back;
  ASSERT_TRUE(back.UnmarshalRecord(*bytes).has_value());
  EXPECT_TRUE(back.Equal(&rec));

  PeerRecord reordered = rec;
  // The same addresses in another order make a different record, as does a sequence number one
  // higher.
  std::swap(reordered.Addrs[0], reordered.Addrs[1]);
  PeerRecord later = rec;
  later.Seq++;
  EXPECT_FALSE(reordered.Equal(&rec));
  EXPECT_FALSE(later.Equal(&rec));
  EXPECT_FALSE(rec.Equal(nullptr));
}

TEST(PeerRecordTest, DecodingSkipsBadAddressesButNotBadIDs) {
  const ID id = NewID();
  ::peer::pb::PeerRecord msg;
  msg.set_peer_id(AsString(id.Marshal()));
  msg.set_seq(7);
  msg.add_addresses()->set_multiaddr(AsString(ma::Multiaddr::Parse("/ip4/1.2.3.4/tcp/5")->Bytes()));
  msg.add_addresses()->set_multiaddr("\xff\xff\xff");
  msg.add_addresses()->set_multiaddr(AsString(ma::Multiaddr::Parse("/ip6/::1/udp/6")->Bytes()));
  auto rec = PeerRecordFromProtobuf(msg);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->PeerID, id);
  EXPECT_EQ(rec->Seq, 7u);
  // Two of the three entries survive in wire order, so index 1 holds what was added third.
  ASSERT_EQ(rec->Addrs.size(), 2u);
  EXPECT_EQ(rec->Addrs[1].String(), "/ip6/::1/udp/6");

  msg.set_peer_id("not a multihash");
  EXPECT_FALSE(PeerRecordFromProtobuf(msg).has_value());
  // A failed decode leaves the target as it was.
  PeerRecord target = *rec;
  const std::string bad = msg.SerializeAsString();
  EXPECT_FALSE(
      target
          .UnmarshalRecord(base::ByteSpan(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()))
          .has_value());
  EXPECT_TRUE(target.Equal(&*rec));
}

}  // namespace
}  // namespace p2p::peer
