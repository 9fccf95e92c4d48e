/*
 * Drives a Server over a real routing table and store with requests built by hand, and checks the
 * answers, the refusal counters and the stored state behind them. The fixture sets very small
 * store limits, so a handful of writes reaches a bound, and a hand-moved clock decides when
 * entries expire. Most tests pass single messages to Handle; the last one feeds framed bytes to
 * Serve and parses the frames written back.
 */
#include "p2p-stack/p2p/kademlia/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace p2p::kademlia {
namespace {

peer::ID NewID() { return peer::testing::NewNodeKey().id; }

// Encodes the messages with the same delimited framing that Serve reads, so the result can be used
// directly as the input of a stream.
base::Bytes Frames(const std::vector<pb::Message>& msgs) {
  network::testing::BytesStream out;
  circuitv2::DelimitedWriter writer(out);
  for (const pb::Message& m : msgs) EXPECT_TRUE(WriteMessage(writer, m).has_value());
  return out.Written();
}

pb::Message Request(pb::Message::MessageType type, const std::string& key) {
  pb::Message m;
  m.set_type(type);
  m.set_key(key);
  return m;
}

// The key goes into both the message and its record, because Handle refuses a PUT_VALUE where the
// two differ.
pb::Message Put(const std::string& key, const std::string& value) {
  pb::Message m = Request(pb::Message::PUT_VALUE, key);
  m.mutable_record()->set_key(key);
  m.mutable_record()->set_value(value);
  return m;
}

class ServerTest : public testing::Test {
 protected:
  ServerTest()
      : table_(self_),
        store_(*Store::Open(clock_, "",
                            StoreLimits{.max_records = 3,
                                        .max_records_per_peer = 2,
                                        .max_provider_keys = 3,
                                        .max_providers_per_key = 2,
                                        .max_provider_entries_per_peer = 2})),
        addr_(*multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic-v1")),
        server_(table_, *store_,
                [this](const peer::ID&) { return std::vector<multiaddr::Multiaddr>{addr_}; }) {}

  // Declaration order is construction order: self_ comes before table_, clock_ before store_, and
  // both table_ and store_ before server_, which keeps references to them.
  base::ManualClock clock_;
  const peer::ID self_ = NewID();
  RoutingTable table_;
  std::unique_ptr<Store> store_;
  multiaddr::Multiaddr addr_;
  Server server_;
};

TEST_F(ServerTest, FindNodeAnswersNearestKnownPeersButNotTheAsker) {
  std::vector<peer::ID> peers;
  for (int i = 0; i < 25; ++i) {
    peers.push_back(NewID());
    table_.TryAddPeer(peers.back());
  }
  // The asker is the peer nearest to the target, so it would head the answer if the server did not
  // leave it out.
  const peer::ID asker = table_.NearestPeers(KeyFor(peers[0]), 1)[0];
  auto resp =
      server_.Handle(asker, Request(pb::Message::FIND_NODE, base::AsString(peers[0].Bytes())));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const std::vector<peer::AddrInfo> got = PeersFromPb(resp->closerpeers());
  ASSERT_EQ(got.size(), kBucketSize);
  // One more than a bucket is fetched because the asker takes the first place; erasing it leaves
  // kBucketSize peers in the expected order.
  std::vector<peer::ID> want = table_.NearestPeers(KeyFor(peers[0]), kBucketSize + 1);
  want.erase(want.begin());  // the asker itself
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ID, want[i]);
    EXPECT_EQ(got[i].Addrs, std::vector<multiaddr::Multiaddr>{addr_});
  }
}

TEST_F(ServerTest, ValuesStoredBoundedAndExpired) {
  const peer::ID a = NewID(), b = NewID();
  ASSERT_TRUE(server_.Handle(a, Put("/k/1", "one")).has_value());
  ASSERT_TRUE(server_.Handle(a, Put("/k/1", "uno")).has_value()) << "own overwrite needs no room";
  ASSERT_TRUE(server_.Handle(a, Put("/k/2", "two")).has_value());
  auto third = server_.Handle(a, Put("/k/3", "three"));
  ASSERT_FALSE(third.has_value()) << "per-peer bound of 2";
  ASSERT_TRUE(server_.Handle(b, Put("/k/3", "three")).has_value());
  ASSERT_FALSE(server_.Handle(b, Put("/k/4", "four")).has_value()) << "total bound of 3";
  // The message key and the record key now differ, so the server refuses this one itself and the
  // store's own counter stays at 2.
  pb::Message mismatched = Put("/k/5", "x");
  mismatched.mutable_record()->set_key("/k/other");
  ASSERT_FALSE(server_.Handle(b, mismatched).has_value());
  EXPECT_EQ(server_.Refusals(), 3u);
  EXPECT_EQ(store_->Refusals(), 2u);

  auto got = server_.Handle(b, Request(pb::Message::GET_VALUE, "/k/1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->record().value(), "uno");

  // One second short of the TTL the cutoff lies a second before the writing time, so the value is
  // served. One second later the two are equal, which already counts as expired.
  clock_.Advance(kRecordTTL - std::chrono::seconds(1));
  EXPECT_TRUE(store_->GetValue("/k/1").has_value());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(store_->GetValue("/k/1").has_value()) << "gone at 6 h even before a collection";
  EXPECT_EQ(store_->CollectExpired().value(), 3u);
  // The collection gave the writers their room back.
  EXPECT_TRUE(server_.Handle(a, Put("/k/6", "six")).has_value());
}

TEST_F(ServerTest, ProvidersOnlyForTheSenderAndBounded) {
  const peer::ID a = NewID(), b = NewID(), c = NewID(), victim = NewID();
  auto announce = [&](const peer::ID& from, const peer::ID& named, const std::string& key) {
    pb::Message m = Request(pb::Message::ADD_PROVIDER, key);
    *m.add_providerpeers() = PeerToPb(peer::AddrInfo{named, {}}, pb::Message::CONNECTED);
    return server_.Handle(from, m).has_value();
  };
  // Had the victim been stored, it would hold one of the two places under this key and b's
  // announcement below would fail.
  EXPECT_TRUE(announce(a, victim, "/p/1")) << "ignored, not refused";
  EXPECT_TRUE(announce(a, a, "/p/1"));
  EXPECT_TRUE(announce(b, b, "/p/1"));
  EXPECT_FALSE(announce(c, c, "/p/1")) << "two providers per key";
  EXPECT_TRUE(announce(a, a, "/p/2"));
  // Two keys exist out of three allowed, so the refusal comes from a's two entries and not from
  // the key bound.
  EXPECT_FALSE(announce(a, a, "/p/3")) << "two entries per peer";
  EXPECT_TRUE(announce(a, a, "/p/1")) << "a refresh needs no room";

  auto got = server_.Handle(c, Request(pb::Message::GET_PROVIDERS, "/p/1"));
  ASSERT_TRUE(got.has_value());
  std::vector<peer::ID> ids;
  for (const peer::AddrInfo& p : PeersFromPb(got->providerpeers())) ids.push_back(p.ID);
  EXPECT_THAT(ids, testing::UnorderedElementsAre(a, b));
}

TEST_F(ServerTest, ServeAnswersEachRequestAndStopsAtARefusedOne) {
  const peer::ID from = NewID();
  pb::Message huge = Request(pb::Message::FIND_NODE, std::string(kMaxKeySize + 1, 'k'));
  // The oversized request stands third, with a valid one after it, to show that Serve answers the
  // first two and reads no further.
  network::testing::BytesStream stream(Frames(
      {Request(pb::Message::PING, ""), Put("/k", "v"), huge, Request(pb::Message::PING, "")}));
  auto r = server_.Serve(stream, from);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), testing::HasSubstr("key size"));
  EXPECT_EQ(server_.Refusals(), 1u);

  network::testing::BytesStream answers(stream.Written());
  circuitv2::DelimitedReader reader(answers, kMaxMessageSize);
  pb::Message a;
  ASSERT_TRUE(ReadMessage(reader, a).has_value());
  EXPECT_EQ(a.type(), pb::Message::PING);
  ASSERT_TRUE(ReadMessage(reader, a).has_value());
  EXPECT_EQ(a.type(), pb::Message::PUT_VALUE);
  EXPECT_FALSE(ReadMessage(reader, a).has_value()) << "nothing answered after the refusal";

  network::testing::BytesStream clean(Frames({Request(pb::Message::PING, "")}));
  EXPECT_TRUE(server_.Serve(clean, from).has_value()) << "a stream that simply ends is no error";
}

}  // namespace
}  // namespace p2p::kademlia
