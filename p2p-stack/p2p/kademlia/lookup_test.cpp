#include "p2p-stack/p2p/kademlia/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "base/event.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace p2p::kademlia {
namespace {

// Nodes in one process, each with a routing table of some others; a query answers from the
// asked node's table and counts how many queries run at once. Queries are held until `limit`
// are in flight together, so quick answers cannot hide a lookup that would overshoot its limit.
class Network final : public Querier {
 public:
  Network(size_t nodes, int limit) : limit_(limit) {
    for (size_t i = 0; i < nodes; ++i) ids_.push_back(peer::testing::NewNodeKey().id);
    for (size_t i = 0; i < ids_.size(); ++i) {
      auto table = std::make_unique<RoutingTable>(ids_[i]);
      // No node knows everyone: a lookup has to hop to converge.
      for (size_t step : {1, 2, 3, 5, 7, 9, 11, 13, 17, 19}) {
        table->TryAddPeer(ids_[(i + step) % ids_.size()]);
      }
      tables_.emplace(ids_[i], std::move(table));
    }
  }

  base::Result<std::vector<peer::AddrInfo>> FindNode(const base::Context& ctx,
                                                     const peer::AddrInfo& to,
                                                     const std::string& key) override {
    const int now = ++in_flight_;
    for (int seen = max_in_flight_.load();
         now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    if (now >= limit_) limit_reached_.Fire();
    // The seed's query passes: its answer is what lets the lookup fan out. The real-time wait
    // is a watchdog only: a lookup that never reaches its limit fails the test through it.
    if (++queries_ > 1 && !limit_reached_.WaitFor(std::chrono::seconds(10))) {
      gate_timed_out_ = true;
    }
    std::vector<peer::AddrInfo> out;
    for (const peer::ID& id :
         tables_.at(to.ID)->NearestPeers(KeyFor(base::AsSpan(key)), kBucketSize)) {
      out.push_back(peer::AddrInfo{id, {Addr()}});
    }
    --in_flight_;
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    if (to.ID == unreachable_) return std::unexpected(base::Error("unreachable"));
    return out;
  }

  static multiaddr::Multiaddr Addr() {
    return *multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  }
  peer::AddrInfo Seed() const { return peer::AddrInfo{ids_[0], {Addr()}}; }

  const int limit_;
  std::vector<peer::ID> ids_;
  std::map<peer::ID, std::unique_ptr<RoutingTable>> tables_;
  std::atomic<int> queries_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<bool> gate_timed_out_{false};
  base::Event limit_reached_;
  peer::ID unreachable_;
};

std::vector<peer::ID> TrueNearest(std::vector<peer::ID> ids, const Key& target, size_t n) {
  SortByDistance(ids, target);
  ids.resize(std::min(n, ids.size()));
  return ids;
}

TEST(LookupTest, ConvergesOnTheTrueNearestWithinTheConcurrency) {
  Network net(30, kConcurrency);
  const std::string key = base::AsString(net.ids_[17].Bytes());
  const size_t want = kBucketSize;
  auto r = Lookup(base::Background(), net, {net.Seed()}, key);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<peer::ID> got;
  for (const peer::AddrInfo& p : r->closest) got.push_back(p.ID);
  EXPECT_EQ(got, TrueNearest(net.ids_, KeyFor(base::AsSpan(key)), want));
  EXPECT_EQ(net.max_in_flight_.load(), static_cast<int>(kConcurrency));
  EXPECT_FALSE(net.gate_timed_out_.load());
}

TEST(LookupTest, ConcurrencyCapHoldsForSmallLimitsAndFailuresDropPeers) {
  for (size_t limit : {1u, 3u}) {
    SCOPED_TRACE(limit);
    Network net(30, static_cast<int>(limit));
    net.unreachable_ = net.ids_[1];
    auto r = Lookup(base::Background(), net, {net.Seed()}, base::AsString(net.ids_[1].Bytes()),
                    LookupOptions{.concurrency = limit});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(net.max_in_flight_.load(), static_cast<int>(limit));
    EXPECT_FALSE(net.gate_timed_out_.load());
    for (const peer::AddrInfo& p : r->closest) EXPECT_NE(p.ID, net.unreachable_);
    EXPECT_EQ(r->closest.size(), kBucketSize);
  }
}

TEST(LookupTest, StopsWhenTheTargetTurnsUp) {
  Network net(30, kConcurrency);
  const peer::ID target = net.ids_[23];
  auto r = Lookup(base::Background(), net, {net.Seed()}, base::AsString(target.Bytes()),
                  LookupOptions{.target = target});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->found.has_value());
  EXPECT_EQ(r->found->ID, target);
  EXPECT_EQ(r->found->Addrs, std::vector<multiaddr::Multiaddr>{Network::Addr()});

  auto none = Lookup(base::Background(), net, {}, "k");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no peers to query");
}

}  // namespace
}  // namespace p2p::kademlia
