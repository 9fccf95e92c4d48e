/*
 * Checks the dial queue by identifying entries by port: the order across delays, the order among
 * equal delays, and what moving an entry does to both.
 */
#include "p2p-stack/p2p/net/swarm/dial_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;

network::AddrDelay Entry(int port, base::Duration delay) {
  return {*multiaddr::Multiaddr::Parse("/ip4/1.2.3.4/tcp/" + std::to_string(port)), delay};
}

std::vector<std::string> Ports(const std::vector<network::AddrDelay>& entries) {
  std::vector<std::string> out;
  for (const network::AddrDelay& e : entries) out.push_back(*e.Addr.ValueForProtocol(6));
  return out;
}

TEST(DialQueueTest, KeepsDelayOrderAndHandsOutBatchesOfEqualDelay) {
  dialQueue q;
  q.Add(Entry(1, 250ms));
  q.Add(Entry(2, 0ms));
  q.Add(Entry(3, 250ms));
  q.Add(Entry(4, 0ms));
  q.Add(Entry(5, 500ms));
  EXPECT_EQ(q.top().Delay, 0ms);
  EXPECT_EQ(Ports(q.NextBatch()), (std::vector<std::string>{"2", "4"}));
  // Moving an entry puts it behind those already at its new delay; the same delay changes
  // nothing.
  q.UpdateOrAdd(Entry(5, 250ms));
  // Port 1 already has this delay and keeps its place before port 3, while port 5 has just joined
  // behind port 3. The batch is therefore 1, 3, 5.
  q.UpdateOrAdd(Entry(1, 250ms));
  EXPECT_EQ(Ports(q.NextBatch()), (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_TRUE(q.NextBatch().empty());
  q.UpdateOrAdd(Entry(6, 1s));
  EXPECT_EQ(q.Len(), 1u);
}

}  // namespace
}  // namespace p2p::swarm
