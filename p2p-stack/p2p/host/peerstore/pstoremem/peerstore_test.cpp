/*
 * Exercises the in-memory peerstore through its public interface, one fixture test per kind of
 * record plus one for refused construction options. The fixture builds a fresh store on a manual
 * clock before a test and closes it afterwards, so no state passes from one test to the next.
 * Within a test the steps do build on each other: later expectations count on the protocols, keys
 * or latency samples left by earlier calls. Results are dereferenced directly where success is
 * taken for granted, and checked first where the error itself is the subject.
 */
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/peer/peer_record.h"

namespace p2p::pstoremem {
namespace {

namespace ma = p2p::multiaddr;
using peerstore::ProtocolID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

struct Identity {
  crypto::PrivKeyPtr priv;
  crypto::PubKeyPtr pub;
  peer::ID id;
};

// The ID is computed from the generated public key, so the three parts match; the key tests get a
// mismatch by pairing the ID of one identity with the key of another.
Identity NewIdentity() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  return {pair->priv, pair->pub, *peer::IDFromPublicKey(*pair->pub)};
}

// The names are distinct, so n is also the size of the resulting set: Protocols(3) gives "/p/0",
// "/p/1" and "/p/2".
std::vector<ProtocolID> Protocols(size_t n, std::string_view prefix = "/p/") {
  std::vector<ProtocolID> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

class PeerstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Option opts[] = {WithClock(clock_)};
    auto ps = NewPeerstore(opts);
    ASSERT_TRUE(ps.has_value()) << ps.error().Message();
    ps_ = std::move(*ps);
  }
  // Closing must report success, so a shutdown error fails whichever test ran.
  void TearDown() override { EXPECT_TRUE(ps_->Close().has_value()); }

  // Declared before ps_ and therefore destroyed after it, so the clock handed to the store
  // outlives the store.
  base::ManualClock clock_;
  std::unique_ptr<peerstore::Peerstore> ps_;
  const Identity alice_ = NewIdentity();
};

TEST_F(PeerstoreTest, ProtocolLimitAndRefusals) {
  const peer::ID& p = alice_.id;
  ASSERT_TRUE(ps_->SetProtocols(p, Protocols(128)).has_value());
  // One above the limit of 128. The other prefix makes a wrongly applied set differ from the old
  // one in names as well as in size.
  auto too_many = ps_->SetProtocols(p, Protocols(129, "/q/"));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().Message(), "too many protocols");
  EXPECT_EQ(ps_->GetProtocols(p)->size(), 128u) << "a refused set leaves the old one";

  // 127 + 2 > 128, although one of the two is present already.
  ASSERT_TRUE(ps_->SetProtocols(p, Protocols(127)).has_value());
  const std::vector<ProtocolID> two = {"/p/0", "/new"};
  EXPECT_FALSE(ps_->AddProtocols(p, two).has_value());
  EXPECT_EQ(ps_->GetProtocols(p)->size(), 127u);
  const std::vector<ProtocolID> one = {"/new"};
  // 127 + 1 = 128 is not above the limit, so the set may be filled exactly.
  EXPECT_TRUE(ps_->AddProtocols(p, one).has_value());

  // The answer follows the order of the question and keeps its repetitions: "/missing" drops out
  // and "/p/5" comes back twice.
  const std::vector<ProtocolID> asked = {"/missing", "/p/5", "/new", "/p/5"};
  EXPECT_THAT(*ps_->SupportsProtocols(p, asked), ElementsAre("/p/5", "/new", "/p/5"));
  EXPECT_EQ(*ps_->FirstSupportedProtocol(p, asked), "/p/5");
  const std::vector<ProtocolID> unknown = {"/a", "/b"};
  // Finding no match is a success that carries an empty protocol, not an error.
  EXPECT_EQ(*ps_->FirstSupportedProtocol(p, unknown), "");

  // GetProtocols hands out a copy, so it can serve as the list of what to remove.
  auto all = *ps_->GetProtocols(p);
  ASSERT_TRUE(ps_->RemoveProtocols(p, all).has_value());
  EXPECT_THAT(*ps_->GetProtocols(p), IsEmpty());
  // Removing from a peer the store has no protocols for is a successful no-op.
  EXPECT_TRUE(ps_->RemoveProtocols(NewIdentity().id, unknown).has_value());

  // The empty ID names no peer, but must not reach past the segments.
  const std::vector<ProtocolID> echo = {"/echo"};
  ASSERT_TRUE(ps_->AddProtocols(peer::ID(), echo).has_value());
  EXPECT_THAT(*ps_->GetProtocols(peer::ID()), ElementsAre("/echo"));
}

TEST_F(PeerstoreTest, KeyBookChecksKeysAgainstTheID) {
  // An Ed25519 ID embeds its key: found without AddPubKey, and kept from then on.
  auto pub = ps_->PubKey(alice_.id);
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(pub->Equals(*alice_.pub));
  // The lookup above stored the key it derived, which is why alice is listed without any key
  // having been added.
  EXPECT_THAT(ps_->PeersWithKeys(), ElementsAre(alice_.id));

  base::Bytes hashed = {0x12, 0x20};
  hashed.resize(34, 0x5a);
  // This ID embeds no key and none was added for it, so there is nothing to return.
  EXPECT_EQ(ps_->PubKey(peer::ID::FromBytes(hashed)), nullptr);

  const Identity bob = NewIdentity();
  auto wrong_pub = ps_->AddPubKey(alice_.id, bob.pub);
  ASSERT_FALSE(wrong_pub.has_value());
  EXPECT_EQ(wrong_pub.error().Message(), "ID does not match PublicKey");
  // A null key has its own message, distinct from that of a key that belongs to another peer.
  auto no_priv = ps_->AddPrivKey(alice_.id, nullptr);
  ASSERT_FALSE(no_priv.has_value());
  EXPECT_EQ(no_priv.error().Message(), "sk is nil (PrivKey)");
  auto wrong_priv = ps_->AddPrivKey(alice_.id, bob.priv);
  ASSERT_FALSE(wrong_priv.has_value());
  EXPECT_EQ(wrong_priv.error().Message(), "ID does not match PrivateKey");

  ASSERT_TRUE(ps_->AddPrivKey(bob.id, bob.priv).has_value());
  EXPECT_EQ(ps_->PrivKey(bob.id), bob.priv);
  // Bob is listed although only his private key was added; the refused calls left no trace of him
  // before that.
  EXPECT_THAT(ps_->PeersWithKeys(), UnorderedElementsAre(alice_.id, bob.id));
}

TEST_F(PeerstoreTest, MetadataAndLatency) {
  auto missing = ps_->Get(alice_.id, "agent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(peerstore::kErrNotFound));
  EXPECT_EQ(missing.error().Message(), "item not found");
  ASSERT_TRUE(ps_->Put(alice_.id, "agent", std::string("zerla")).has_value());
  EXPECT_EQ(std::any_cast<std::string>(*ps_->Get(alice_.id, "agent")), "zerla");
  EXPECT_FALSE(ps_->Get(alice_.id, "other").has_value());

  // Zero stands for a peer without samples. The first sample is taken as it is, and the second
  // moves the average a tenth of the way: 100 + (200 - 100) / 10 = 110 ms.
  EXPECT_EQ(ps_->LatencyEWMA(alice_.id), base::Duration::zero());
  ps_->RecordLatency(alice_.id, base::milliseconds(100));
  EXPECT_EQ(ps_->LatencyEWMA(alice_.id), base::milliseconds(100));
  ps_->RecordLatency(alice_.id, base::milliseconds(200));
  EXPECT_EQ(ps_->LatencyEWMA(alice_.id), base::milliseconds(110));
}

TEST_F(PeerstoreTest, RemovePeerKeepsAddressesAndRecord) {
  const peer::ID& p = alice_.id;
  const ma::Multiaddr addr = *ma::Multiaddr::Parse("/ip4/192.0.2.1/udp/1/quic-v1");
  peer::PeerRecord rec;
  rec.PeerID = p;
  rec.Seq = 1;
  rec.Addrs = {addr};
  auto* certified = peerstore::GetCertifiedAddrBook(*ps_);
  ASSERT_NE(certified, nullptr);
  // The envelope is sealed with alice's own key, the one her ID in the record derives from. Both
  // the call and the boolean it carries must be true, the latter meaning that the record was
  // accepted.
  ASSERT_TRUE(*certified->ConsumePeerRecord(*record::Seal(rec, *alice_.priv), base::minutes(5)));
  ASSERT_TRUE(ps_->AddPrivKey(p, alice_.priv).has_value());
  const std::vector<ProtocolID> protos = {"/echo"};
  ASSERT_TRUE(ps_->SetProtocols(p, protos).has_value());
  ASSERT_TRUE(ps_->Put(p, "k", 1).has_value());
  ps_->RecordLatency(p, base::milliseconds(5));

  ps_->RemovePeer(p);
  EXPECT_EQ(ps_->PrivKey(p), nullptr);
  EXPECT_THAT(*ps_->GetProtocols(p), IsEmpty());
  EXPECT_FALSE(ps_->Get(p, "k").has_value());
  EXPECT_EQ(ps_->LatencyEWMA(p), base::Duration::zero());
  // The peer is still listed because its address remains, although its keys, protocols, metadata
  // and latency are gone.
  EXPECT_THAT(ps_->Peers(), ElementsAre(p));
  EXPECT_EQ(ps_->PeerInfo(p), (peer::AddrInfo{.ID = p, .Addrs = {addr}}));
  EXPECT_NE(certified->GetPeerRecord(p), nullptr);

  const peer::ID ids[] = {p, NewIdentity().id};
  auto infos = peerstore::PeerInfos(*ps_, ids);
  ASSERT_EQ(infos.size(), 2u);
  // A peer the store knows nothing about still gets an entry, in the position it was asked for,
  // with its ID and no addresses.
  EXPECT_EQ(infos[1].ID, ids[1]);
  EXPECT_THAT(infos[1].Addrs, IsEmpty());
}

TEST(NewPeerstoreTest, OptionRefusals) {
  const Option missing[] = {AddrBookOption()};
  auto empty = NewPeerstore(missing);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "unexpected peer store option: <nil>");

  // The protocol book's option fails while the store is being built, and its error must come out
  // of NewPeerstore unchanged.
  const Option failing[] = {ProtoBookOption(
      [](memoryProtoBook&) -> base::Result<void> { return std::unexpected(base::Error("no")); })};
  auto refused = NewPeerstore(failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "no");
}

}  // namespace
}  // namespace p2p::pstoremem
