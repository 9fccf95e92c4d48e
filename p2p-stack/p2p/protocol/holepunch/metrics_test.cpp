/*
 * Checks the hole-punch counters by driving a tracer and reading the values back from a registerer
 * that belongs to the fixture. Fake connections carry just the local address that the tracer
 * classifies, so no network is involved. One test covers the series present at creation and the
 * sharing between tracers, the other covers how addresses and a connection map to outcomes.
 */
#include "p2p-stack/p2p/protocol/holepunch/metrics.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::holepunch {
namespace {

using Addrs = std::vector<multiaddr::Multiaddr>;

// Dereferences the parse result unchecked, so the text must be a valid multiaddr.
multiaddr::Multiaddr MA(const char* text) { return *multiaddr::Multiaddr::Parse(text); }

class HolePunchMetricsTest : public ::testing::Test {
 protected:
  // Looks the counter up by its full name, prefix included, so a renamed metric shows up as a null
  // pointer here.
  std::shared_ptr<base::metrics::CounterVec> Counter(const char* name) {
    return std::dynamic_pointer_cast<base::metrics::CounterVec>(
        reg_.Find(std::string("libp2p_holepunch_") + name));
  }
  // The remote peer and address stay empty, because the tracer reads the local address alone.
  std::shared_ptr<network::Conn> ConnFrom(const char* local) {
    auto conn = std::make_shared<connmgr::testing::FakeConn>(
        peer::ID(), multiaddr::Multiaddr(), connmgr::testing::FakeConnOptions{}, nullptr, net_);
    conn->SetLocalMultiaddr(MA(local));
    return conn;
  }

  // A registerer for each test keeps counts from leaking between tests through the process-wide
  // one.
  base::metrics::Registerer reg_;
  connmgr::testing::NoNetwork net_;
};

TEST_F(HolePunchMetricsTest, EverySeriesExistsAtZeroFromTheStart) {
  auto mt = NewMetricsTracer({WithRegisterer(reg_)});
  auto direct = Counter("direct_dials_total");
  auto by_address = Counter("address_outcomes_total");
  auto overall = Counter("outcomes_total");
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(by_address, nullptr);
  ASSERT_NE(overall, nullptr);
  EXPECT_EQ(direct->Help(), "Direct Dials Total");
  EXPECT_EQ(by_address->Help(), "Hole Punch outcomes by Transport");
  EXPECT_EQ(overall->Help(), "Hole Punch outcomes overall");
  EXPECT_THAT(by_address->LabelNames(),
              ::testing::ElementsAre("side", "num_attempts", "ipv", "transport", "outcome"));

  // 2 sides x 4 attempt counts x 4 outcomes x 2 IP versions x 4 transports, and overall without
  // "cancelled".
  const auto series = by_address->Series();
  // That makes 256 series by address, and 24 overall on the next line.
  EXPECT_EQ(series.size(), 2u * 4 * 4 * 2 * 4);
  EXPECT_EQ(overall->Series().size(), 2u * 4 * 3);
  for (const auto& labels : series) EXPECT_EQ(by_address->Value(labels), 0);
  EXPECT_THAT(series, ::testing::Contains(base::metrics::LabelValues{
                          "receiver", "4", "ip6", "webtransport", "no_suitable_address"}));
  EXPECT_THAT(overall->Series(), ::testing::Not(::testing::Contains(
                                     base::metrics::LabelValues{"initiator", "1", "cancelled"})));
  // Direct dials get no series up front; the first increment for an outcome creates it.
  EXPECT_TRUE(direct->Series().empty());

  // A second tracer on the same registerer shares the counters.
  auto again = NewMetricsTracer({WithRegisterer(reg_)});
  // Pointer equality shows that the second tracer left the registered counter in place instead of
  // replacing it.
  EXPECT_EQ(Counter("outcomes_total"), overall);
  mt->DirectDialFinished(true);
  again->DirectDialFinished(false);
  again->DirectDialFinished(false);
  // One success came through the first tracer and two failures through the second, and all of them
  // are read from the counter fetched before the second tracer existed.
  EXPECT_EQ(direct->Value({"success"}), 1);
  EXPECT_EQ(direct->Value({"failed"}), 2);
}

TEST_F(HolePunchMetricsTest, HolePunchFinishedTable) {
  auto mt = NewMetricsTracer({WithRegisterer(reg_)});
  auto by_address = Counter("address_outcomes_total");
  auto overall = Counter("outcomes_total");
  // The TCP address has no partner in the remote list, so it should yield "no_suitable_address" in
  // each case below, even when the connection itself runs over TCP.
  const Addrs own = {MA("/ip4/192.0.2.1/udp/1/quic-v1"), MA("/ip4/192.0.2.1/tcp/1")};
  const Addrs remote = {MA("/ip4/198.51.100.1/udp/2/quic-v1")};

  struct Case {
    const char* name;
    int attempts;
    const char* conn_local;  // nullptr: no connection
    const char* quic_outcome;
    const char* overall_outcome;
  };
  // Each case uses its own attempt count and so its own label set. That is why the checks can
  // expect exactly 1 although the counters are never reset between cases.
  const Case cases[] = {
      {"direct QUIC connection", 1, "/ip4/192.0.2.1/udp/1/quic-v1", "success", "success"},
      {"connection of another transport", 2, "/ip4/192.0.2.1/tcp/1", "cancelled", "success"},
      {"no connection", 3, nullptr, "failed", "failed"},
      {"many attempts", 7, nullptr, "failed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeats the tracer's rule, so the case with 7 attempts is looked up under "> 5".
    const std::string attempts = c.attempts > 5 ? "> 5" : std::to_string(c.attempts);
    mt->HolePunchFinished("initiator", c.attempts, remote, own,
                          c.conn_local ? ConnFrom(c.conn_local) : nullptr);
    EXPECT_EQ(by_address->Value({"initiator", attempts, "ip4", "quic-v1", c.quic_outcome}), 1);
    EXPECT_EQ(by_address->Value({"initiator", attempts, "ip4", "tcp", "no_suitable_address"}), 1);
    EXPECT_EQ(overall->Value({"initiator", attempts, c.overall_outcome}), 1);
  }

  // No own address finds a partner: nothing matched, so nothing failed.
  mt->HolePunchFinished("receiver", 1, {MA("/ip6/2001:db8::1/tcp/3")}, own, nullptr);
  EXPECT_EQ(overall->Value({"receiver", "1", "no_suitable_address"}), 1);
  EXPECT_EQ(overall->Value({"receiver", "1", "failed"}), 0);
}

}  // namespace
}  // namespace p2p::holepunch
