/*
 * Drives a MetricsTracer directly, with no swarm around it, and checks which label sets and values
 * reach the collectors. The tests read the result through Collectors(), whichever registerer the
 * tracer was given, so counts left by an earlier call may already be there. Counters are therefore
 * compared with a reading taken just before the call, while the black-hole values are set outright
 * and compared exactly. The last test runs the operations twice: once to create their series and
 * once to count allocations.
 */
#include "p2p-stack/p2p/net/swarm/metrics_tracer.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testing/allocation_count.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"
#include "p2p-stack/p2p/net/swarm/dial_error.h"
#include "p2p-stack/p2p/net/swarm/swarm_metrics.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only text that is a valid multiaddr.
multiaddr::Multiaddr Addr(const std::string& text) { return *multiaddr::Multiaddr::Parse(text); }

TEST(SwarmMetricsTracerTest, ConnectionLabels) {
  base::metrics::Registerer reg;
  auto t = NewMetricsTracer({WithRegisterer(&reg)});
  (void)NewMetricsTracer({WithRegisterer(&reg)});  // a second node registers nothing new
  ASSERT_NE(reg.Find("libp2p_swarm_connections_opened_total"), nullptr);
  const SwarmCollectors& c = Collectors();
  network::ConnectionState quic;
  quic.Transport = "quic-v1";
  // The two empty labels come from the security and muxer fields that the state leaves unset; the
  // null remote key passed below does not keep the connection from being counted.
  const base::metrics::LabelValues opened = {"inbound", "quic-v1", "", "", "false", "ip4"};
  const double before = c.connsOpened->Value(opened);
  t->OpenedConnection(network::Direction::DirInbound, nullptr, quic,
                      Addr("/ip4/0.0.0.0/udp/4001/quic-v1"));
  EXPECT_EQ(c.connsOpened->Value(opened), before + 1);

  network::ConnectionState none;
  none.UsedEarlyMuxerNegotiation = true;
  // An empty transport is labelled "unknown", whereas an empty security or muxer stays an empty
  // label. The early-negotiation flag becomes the text "true".
  const base::metrics::LabelValues closed = {"outbound", "unknown", "", "", "true", "ip6"};
  const auto dur_before = c.connDuration->Get(closed);
  t->ClosedConnection(network::Direction::DirOutbound, 2s, none, Addr("/ip6/::/tcp/1"));
  EXPECT_GE(c.connsClosed->Value(closed), 1);
  // Durations are recorded in seconds, so closing after 2s raises the sum by exactly 2.
  EXPECT_EQ(c.connDuration->Get(closed).Sum, dur_before.Sum + 2);
}

TEST(SwarmMetricsTracerTest, DialErrorsAndCounts) {
  auto t = NewMetricsTracer();
  const SwarmCollectors& c = Collectors();
  struct Case {
    base::Error err;
    std::optional<base::Error> cause;
    const char* want;
  };
  // The cause matters for cancelled dials: the same kCanceled gives "deadline", "application
  // canceled", "canceled: concurrent dial successful" or "canceled: other" depending on it.
  // Wrapped errors must still be recognised, and a refused connection is recognised here from
  // nothing but its message text.
  const Case cases[] = {
      {base::Wrap(base::kDeadlineExceeded, "dial"), std::nullopt, "deadline"},
      {base::Wrap(base::kCanceled, "dial"), base::kDeadlineExceeded, "deadline"},
      {base::kCanceled, base::kCanceled, "application canceled"},
      {base::kCanceled, ErrConcurrentDialSuccessful, "canceled: concurrent dial successful"},
      {base::kCanceled, std::nullopt, "canceled: other"},
      {base::Errno(ETIMEDOUT), std::nullopt, "timeout"},
      {base::Error("dial tcp: connect: connection refused"), std::nullopt, "connection refused"},
      {base::Error("no route"), std::nullopt, "other"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    const base::metrics::LabelValues labels = {"tcp", k.want, "ip4"};
    const double before = c.dialError->Value(labels);
    t->FailedDialing(Addr("/ip4/1.2.3.4/tcp/1"), k.err, k.cause);
    EXPECT_EQ(c.dialError->Value(labels), before + 1);
  }
  // Dial counts share one label from 6 upwards, which bounds the number of series: 5 keeps its own
  // label "5", while 7 falls under ">=6".
  for (const auto& [n, text] : std::vector<std::pair<int, const char*>>{{5, "5"}, {7, ">=6"}}) {
    const double before = c.dialsPerPeer->Value({"failed", text});
    t->DialCompleted(false, n, 10ms);
    EXPECT_EQ(c.dialsPerPeer->Value({"failed", text}), before + 1) << n;
  }
  t->UpdatedBlackHoleSuccessCounter("UDP", BlackHoleState::Blocked, 7, 0.25);
  // The state is exported as a number, and Blocked must read as 2.
  EXPECT_EQ(c.blackHoleSuccessCounterState->Value({"UDP"}), 2);
  EXPECT_EQ(c.blackHoleSuccessCounterNextRequestAllowedAfter->Value({"UDP"}), 7);
  EXPECT_EQ(c.blackHoleSuccessCounterSuccessFraction->Value({"UDP"}), 0.25);
}

TEST(SwarmMetricsTracerTest, OperationsAllocateNothingOnceTheirSeriesExist) {
  base::metrics::Registerer reg;
  auto t = NewMetricsTracer({WithRegisterer(&reg)});
  const crypto::PubKeyPtr key = crypto::GenerateEd25519Key(crypto::SecureRandom)->pub;
  network::ConnectionState state;
  state.Transport = "tcp";
  state.Security = "/noise";
  state.StreamMultiplexer = "/yamux/1.0.0";
  const multiaddr::Multiaddr local = Addr("/ip4/127.0.0.1/tcp/4001");
  const multiaddr::Multiaddr dialled = Addr("/ip4/1.2.3.4/udp/1/quic-v1/webtransport");
  const base::Error canceled = base::kCanceled;
  const std::optional<base::Error> sibling = ErrConcurrentDialSuccessful;
  const base::Error refused("dial tcp 1.2.3.4:1: connect: connection refused");
  const auto ops = [&] {
    t->OpenedConnection(network::Direction::DirOutbound, key, state, local);
    t->CompletedHandshake(1s, state, local);
    t->ClosedConnection(network::Direction::DirOutbound, 2s, state, local);
    t->FailedDialing(dialled, canceled, sibling);  // the longest label
    t->FailedDialing(dialled, refused, std::nullopt);
    t->DialRankingDelay(10ms);
    t->DialCompleted(true, 7, 1s);
    t->UpdatedBlackHoleSuccessCounter("UDP", BlackHoleState::Blocked, 3, 0.5);
  };
  // The first use of a label set may allocate its series, so this run has to come before the
  // counted one.
  ops();  // makes the series
  // Holds no value where allocations cannot be counted; the test is then skipped, since reading it
  // as zero would pass without proof.
  const std::optional<int64_t> n = base::testing::AllocationsDuring(ops);
  if (!n) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace p2p::swarm
