#include "p2p-stack/p2p/host/peerstore/pstoremem/addr_book.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::pstoremem {
namespace {

namespace ma = p2p::multiaddr;
using base::minutes;
using base::seconds;
using peerstore::kConnectedAddrTTL;
using peerstore::kPermanentAddrTTL;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

ma::Multiaddr MA(std::string_view text) {
  auto addr = ma::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return *addr;
}

struct Identity {
  crypto::PrivKeyPtr key;
  peer::ID id;
};

Identity NewIdentity() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  return {pair->priv, *peer::IDFromPublicKey(*pair->pub)};
}

std::vector<std::string> Texts(const std::vector<ma::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// Waits (real time as a watchdog only) for the collector, which runs on its own task.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AddrBookTest : public ::testing::Test {
 protected:
  void SetUp() override { book_ = MakeBook(1'000'000, 100'000); }
  void TearDown() override { book_.reset(); }

  std::unique_ptr<memoryAddrBook> MakeBook(size_t max_addrs, size_t max_records) {
    const AddrBookOption opts[] = {WithClock(clock_), WithMaxAddresses(max_addrs, max_records)};
    auto book = NewAddrBook(opts);
    // The collector has armed its ticker: advancing the clock now reaches it.
    EXPECT_TRUE(clock_.AwaitTimers(pending_timers_ + 1, seconds(5)));
    pending_timers_ = clock_.PendingTimers();
    return book;
  }

  record::EnvelopePtr SealRecord(const Identity& signer, const peer::ID& claimed, uint64_t seq,
                                 std::vector<ma::Multiaddr> addrs) {
    peer::PeerRecord rec;
    rec.PeerID = claimed;
    rec.Seq = seq;
    rec.Addrs = std::move(addrs);
    auto sealed = record::Seal(rec, *signer.key);
    EXPECT_TRUE(sealed.has_value());
    return *sealed;
  }

  base::ManualClock clock_;
  size_t pending_timers_ = 0;
  std::unique_ptr<memoryAddrBook> book_;
  log::testing::LogCapture log_;
  const peer::ID p_ = NewIdentity().id;
};

TEST_F(AddrBookTest, TtlRulesOfAddSetAndUpdate) {
  const ma::Multiaddr a = MA("/ip4/192.0.2.1/tcp/1");
  const ma::Multiaddr b = MA("/ip4/192.0.2.2/tcp/2");
  const ma::Multiaddr c = MA("/ip4/192.0.2.3/tcp/3");

  book_->AddAddr(p_, a, base::Duration::zero());
  book_->AddAddr(p_, a, -seconds(1));
  EXPECT_TRUE(book_->Addrs(p_).empty());
  EXPECT_TRUE(book_->PeersWithAddrs().empty());

  // A shorter TTL on add keeps the longer one; on set it takes effect. (All within the first
  // 60 s, before the collector's first pass.)
  book_->AddAddr(p_, a, seconds(50));
  book_->AddAddr(p_, a, seconds(10));
  book_->AddAddr(p_, b, seconds(50));
  book_->SetAddr(p_, b, seconds(10));
  book_->AddAddr(p_, c, seconds(50));
  clock_.Advance(seconds(20));
  EXPECT_THAT(Texts(book_->Addrs(p_)), UnorderedElementsAre(a.String(), c.String()));

  // Expired but not yet collected: still a peer with addresses, but no valid one.
  EXPECT_EQ(book_->PeersWithAddrs().size(), 1u);
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 3u);

  book_->SetAddr(p_, c, base::Duration::zero());
  EXPECT_THAT(Texts(book_->Addrs(p_)), UnorderedElementsAre(a.String()));

  // Update touches exactly the addresses with the old TTL; a new TTL of zero removes them.
  book_->AddAddr(p_, c, kConnectedAddrTTL);
  book_->UpdateAddrs(p_, seconds(50), base::Duration::zero());
  EXPECT_THAT(Texts(book_->Addrs(p_)), UnorderedElementsAre(c.String()));
  book_->UpdateAddrs(p_, kConnectedAddrTTL, base::Duration::zero());
  EXPECT_TRUE(book_->Addrs(p_).empty());
  // Only b is left, expired and waiting for the collector.
  EXPECT_EQ(book_->PeersWithAddrs().size(), 1u);
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 1u);

  // The temporary TTL lasts two minutes.
  book_->AddAddr(p_, a, peerstore::kTempAddrTTL);
  clock_.Advance(minutes(2) - seconds(1));
  EXPECT_THAT(Texts(book_->Addrs(p_)), UnorderedElementsAre(a.String()));
  clock_.Advance(seconds(2));
  EXPECT_TRUE(book_->Addrs(p_).empty());
}

TEST_F(AddrBookTest, P2pSuffixOfSelfIsStrippedOthersAreSkipped) {
  const Identity other = NewIdentity();
  const ma::Multiaddr transport = MA("/ip4/192.0.2.1/udp/1/quic-v1");
  const ma::Multiaddr self_suffix = MA(transport.String() + "/p2p/" + p_.String());
  const ma::Multiaddr other_suffix = MA("/ip4/192.0.2.9/tcp/9/p2p/" + other.id.String());
  const ma::Multiaddr bare = MA("/p2p/" + p_.String());

  const ma::Multiaddr added[] = {self_suffix, other_suffix, bare};
  book_->AddAddrs(p_, added, minutes(1));
  EXPECT_THAT(Texts(book_->Addrs(p_)), UnorderedElementsAre(transport.String()));
  book_->SetAddrs(p_, std::span<const ma::Multiaddr>(added + 1, 2), minutes(1));
  std::vector<std::string> warnings;
  std::vector<log::Field> fields;
  for (const log::Entry& e : log_.Entries()) {
    if (e.component != "peerstore" || e.level != log::Level::kWarn) continue;
    warnings.push_back(e.message);
    fields.insert(fields.end(), e.fields.begin(), e.fields.end());
  }
  EXPECT_THAT(warnings,
              ::testing::ElementsAre("Was passed p2p address with a different peerId. found: " +
                                         other.id.String() + ", expected: " + p_.String(),
                                     "Was passed nil multiaddr",
                                     "was passed p2p address with a different peerId, found: " +
                                         other.id.String() + " wanted: " + p_.String(),
                                     "was passed nil multiaddr"));
  EXPECT_THAT(fields, ::testing::Each(log::Field("peer", p_.String())));
  EXPECT_EQ(fields.size(), 2u);

  // Stored without the suffix, so both spellings are one address.
  book_->SetAddr(p_, transport, base::Duration::zero());
  EXPECT_TRUE(book_->PeersWithAddrs().empty());
}

TEST_F(AddrBookTest, UnconnectedCapSparesConnectedAddresses) {
  book_ = MakeBook(3, 100);
  const Identity q = NewIdentity();
  const ma::Multiaddr first[] = {MA("/ip4/10.0.0.1/tcp/1"), MA("/ip4/10.0.0.2/tcp/1")};
  const ma::Multiaddr batch[] = {MA("/ip4/10.0.0.3/tcp/1"), MA("/ip4/10.0.0.4/tcp/1"),
                                 MA("/ip4/10.0.0.5/tcp/1")};
  book_->AddAddrs(p_, first, minutes(1));
  // The cap is checked once per call: a call that starts below it adds everything.
  book_->AddAddrs(p_, batch, minutes(1));
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 5u);

  const ma::Multiaddr refused = MA("/ip4/10.0.0.6/tcp/1");
  book_->AddAddr(q.id, refused, minutes(1));
  book_->SetAddr(q.id, refused, minutes(1));
  EXPECT_TRUE(book_->Addrs(q.id).empty());

  const ma::Multiaddr live1 = MA("/ip4/10.0.1.1/udp/1/quic-v1");
  const ma::Multiaddr live2 = MA("/ip4/10.0.1.2/udp/1/quic-v1");
  book_->AddAddr(q.id, live1, kConnectedAddrTTL);
  book_->SetAddr(q.id, live2, kPermanentAddrTTL);
  EXPECT_THAT(Texts(book_->Addrs(q.id)), UnorderedElementsAre(live1.String(), live2.String()));
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 5u);

  // At the cap a connected address that would turn unconnected is dropped instead.
  book_->SetAddr(q.id, live1, minutes(1));
  book_->UpdateAddrs(q.id, kPermanentAddrTTL, minutes(1));
  EXPECT_TRUE(book_->Addrs(q.id).empty());
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 5u);
}

TEST_F(AddrBookTest, ConnectedAddressesNeverExpire) {
  const Identity id = NewIdentity();
  ASSERT_TRUE(*book_->ConsumePeerRecord(
      SealRecord(id, id.id, 1, {MA("/ip4/192.0.2.1/udp/1/quic-v1")}), kConnectedAddrTTL));
  book_->AddAddr(p_, MA("/ip4/192.0.2.7/tcp/7"), minutes(5));

  // The collector runs meanwhile: it takes the other peer's address, whatever time does to ours.
  clock_.Advance(base::hours(2));
  ASSERT_TRUE(Eventually([&] { return book_->PeersWithAddrs().size() == 1; }));
  EXPECT_EQ(book_->Addrs(id.id).size(), 1u);
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 0u);
}

TEST_F(AddrBookTest, CollectorRemovesExpiredAddressesAndTheirRecord) {
  const Identity id = NewIdentity();
  const ma::Multiaddr live = MA("/ip4/192.0.2.1/udp/1/quic-v1");
  ASSERT_TRUE(*book_->ConsumePeerRecord(SealRecord(id, id.id, 1, {live}), kConnectedAddrTTL));

  // From the connected TTL to an ordinary one: the address now expires after it. The first tick
  // of the 60 s collector is still ahead, so reads alone must leave the expired address out.
  book_->UpdateAddrs(id.id, kConnectedAddrTTL, seconds(30));
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 1u);
  clock_.Advance(seconds(30));
  EXPECT_TRUE(book_->Addrs(id.id).empty());
  EXPECT_EQ(book_->GetPeerRecord(id.id), nullptr) << "no valid address, so no record";
  EXPECT_EQ(book_->PeersWithAddrs().size(), 1u) << "the collector has not run yet";

  // Its first tick takes the address, and the record with it.
  clock_.Advance(seconds(30));
  ASSERT_TRUE(Eventually([&] { return book_->PeersWithAddrs().empty(); }));
  EXPECT_EQ(book_->NumUnconnectedAddrs(), 0u);
  book_->AddAddr(id.id, live, minutes(5));
  EXPECT_EQ(book_->GetPeerRecord(id.id), nullptr);
}

TEST_F(AddrBookTest, SignedRecordsKeepTheHighestSequence) {
  const Identity id = NewIdentity();
  const ma::Multiaddr a = MA("/ip4/192.0.2.1/tcp/1");
  const ma::Multiaddr b = MA("/ip4/192.0.2.2/tcp/2");
  auto seq10 = SealRecord(id, id.id, 10, {a});
  ASSERT_TRUE(*book_->ConsumePeerRecord(seq10, minutes(10)));
  EXPECT_TRUE(book_->GetPeerRecord(id.id)->Equal(seq10.get()));

  auto lower = book_->ConsumePeerRecord(SealRecord(id, id.id, 9, {b}), minutes(10));
  ASSERT_TRUE(lower.has_value());
  EXPECT_FALSE(*lower);
  EXPECT_TRUE(book_->GetPeerRecord(id.id)->Equal(seq10.get()));
  EXPECT_THAT(Texts(book_->Addrs(id.id)), UnorderedElementsAre(a.String()));

  auto equal = SealRecord(id, id.id, 10, {b});
  ASSERT_TRUE(*book_->ConsumePeerRecord(equal, minutes(10)));
  EXPECT_TRUE(book_->GetPeerRecord(id.id)->Equal(equal.get()));
  EXPECT_THAT(Texts(book_->Addrs(id.id)), UnorderedElementsAre(a.String(), b.String()));

  book_->ClearAddrs(id.id);
  EXPECT_TRUE(book_->PeersWithAddrs().empty());
  book_->AddAddr(id.id, a, minutes(10));
  EXPECT_EQ(book_->GetPeerRecord(id.id), nullptr);
}

TEST_F(AddrBookTest, SignedRecordRefusals) {
  book_ = MakeBook(100, 1);
  const Identity id = NewIdentity();
  const Identity other = NewIdentity();
  const ma::Multiaddr a = MA("/ip4/192.0.2.1/tcp/1");

  auto forged = book_->ConsumePeerRecord(SealRecord(other, id.id, 1, {a}), minutes(1));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().Message(), "signing key does not match PeerID in PeerRecord");

  // Accepted, but with no address stored nothing is kept.
  auto none_stored = book_->ConsumePeerRecord(
      SealRecord(id, id.id, 1, {MA("/p2p/" + other.id.String())}), minutes(1));
  ASSERT_TRUE(none_stored.has_value());
  EXPECT_TRUE(*none_stored);
  EXPECT_TRUE(book_->PeersWithAddrs().empty());

  ASSERT_TRUE(*book_->ConsumePeerRecord(SealRecord(id, id.id, 2, {a}), minutes(1)));
  auto over_cap = book_->ConsumePeerRecord(SealRecord(other, other.id, 1, {a}), minutes(1));
  ASSERT_FALSE(over_cap.has_value());
  EXPECT_EQ(over_cap.error().Message(), "too many signed peer records");
  EXPECT_TRUE(book_->Addrs(other.id).empty()) << "a refused record adds nothing";
  // The kept peer may still replace its own record.
  EXPECT_TRUE(*book_->ConsumePeerRecord(SealRecord(id, id.id, 3, {a}), minutes(1)));
}

TEST_F(AddrBookTest, AddrStreamDeliversSortedSnapshotThenEachNewAddressOnce) {
  const char* stored[] = {
      "/ip4/192.0.2.1/tcp/4", "/ip4/192.0.2.1/udp/3/quic-v1", "/dns4/example.com/tcp/5",
      "/ip4/127.0.0.1/tcp/2", "/ip4/192.0.2.2/tcp/4",         "/ip4/127.0.0.1/udp/1/quic-v1",
  };
  for (const char* text : stored) book_->AddAddr(p_, MA(text), minutes(10));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  peerstore::AddrChan stream = book_->AddrStream(ctx, p_);
  auto [watchdog, stop_watchdog] = base::WithTimeout(base::Background(), seconds(5));
  auto next = [&, &watchdog = watchdog] {
    auto addr = stream->Pop(watchdog);
    EXPECT_TRUE(addr.has_value());
    return addr ? addr->String() : std::string();
  };
  std::vector<std::string> initial;
  for (size_t i = 0; i < std::size(stored); ++i) initial.push_back(next());
  EXPECT_THAT(initial,
              ::testing::ElementsAre("/ip4/127.0.0.1/udp/1/quic-v1", "/ip4/127.0.0.1/tcp/2",
                                     "/ip4/192.0.2.1/udp/3/quic-v1", "/dns4/example.com/tcp/5",
                                     "/ip4/192.0.2.2/tcp/4", "/ip4/192.0.2.1/tcp/4"));

  // Removed and added again: already delivered, so not again. Re-adding a known address is
  // no news either; only the new one comes through.
  book_->SetAddr(p_, MA("/ip4/192.0.2.1/tcp/4"), base::Duration::zero());
  book_->AddAddr(p_, MA("/ip4/192.0.2.1/tcp/4"), minutes(10));
  book_->AddAddr(p_, MA("/ip4/127.0.0.1/tcp/2"), minutes(20));
  book_->AddAddr(p_, MA("/ip6/2001:db8::1/udp/9/quic-v1"), minutes(10));
  EXPECT_EQ(next(), "/ip6/2001:db8::1/udp/9/quic-v1");

  cancel();
  auto closed = stream->Pop(watchdog);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(base::kChanClosed));
  // Broadcasts after the end wait for nobody.
  book_->AddAddr(p_, MA("/ip4/198.51.100.1/tcp/1"), minutes(10));
}

}  // namespace
}  // namespace p2p::pstoremem
