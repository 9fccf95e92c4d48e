/*
 * Pins down the names, help texts, labels and bucket bounds of the swarm's collectors, because a
 * silent change would break whatever queries them. The first test registers the set in a registry
 * of its own and looks up each metric by full name; the second reads the bounds straight from the
 * shared collectors.
 */
#include "p2p-stack/p2p/net/swarm/swarm_metrics.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace p2p::swarm {
namespace {

TEST(SwarmMetricsTest, CollectorsCarryNamesHelpAndLabels) {
  struct Want {
    std::string name;
    std::string help;
    std::vector<std::string> labels;
  };
  const std::vector<std::string> conn = {"dir",   "transport",   "security",
                                         "muxer", "early_muxer", "ip_version"};
  // A full name is the namespace, an underscore and the short name: libp2p_swarm and
  // key_types_total give libp2p_swarm_key_types_total. The loop checks only what is listed, so a
  // new collector needs its own row.
  const std::vector<Want> wants = {
      {"libp2p_swarm_connections_opened_total", "Connections Opened", conn},
      {"libp2p_swarm_key_types_total", "key type", {"dir", "key_type"}},
      {"libp2p_swarm_connections_closed_total", "Connections Closed", conn},
      {"libp2p_swarm_dial_errors_total", "Dial Error", {"transport", "error", "ip_version"}},
      {"libp2p_swarm_connection_duration_seconds", "Duration of a Connection", conn},
      {"libp2p_swarm_handshake_latency_seconds",
       "Duration of the libp2p Handshake",
       {"transport", "security", "muxer", "early_muxer", "ip_version"}},
      {"libp2p_swarm_dials_per_peer_total",
       "Number of addresses dialed per peer",
       {"outcome", "num_dials"}},
      {"libp2p_swarm_dial_latency_seconds",
       "time taken to establish connection with the peer",
       {"outcome", "num_dials"}},
      {"libp2p_swarm_dial_ranking_delay_seconds", "delay introduced by the dial ranking logic", {}},
      {"libp2p_swarm_black_hole_filter_state", "State of the black hole filter", {"name"}},
      {"libp2p_swarm_black_hole_filter_success_fraction",
       "Fraction of successful dials among the last n requests",
       {"name"}},
      {"libp2p_swarm_black_hole_filter_next_request_allowed_after",
       "Number of requests after which the next request will be allowed",
       {"name"}},
  };
  base::metrics::Registerer reg;
  RegisterCollectors(reg);
  RegisterCollectors(reg);  // again: already there, accepted
  for (const Want& w : wants) {
    std::shared_ptr<base::metrics::Collector> c = reg.Find(w.name);
    // Fatal on purpose, since the checks below dereference c.
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->Help(), w.help) << w.name;
    EXPECT_EQ(c->LabelNames(), w.labels) << w.name;
  }
}

TEST(SwarmMetricsTest, HistogramBuckets) {
  const SwarmCollectors& c = Collectors();
  const std::vector<double>& dur = c.connDuration->Bounds();
  ASSERT_EQ(dur.size(), 25u);
  EXPECT_DOUBLE_EQ(dur.front(), 0.0625);
  // Bound n is 0.0625 * 2^n counted from zero, so the 25th has exponent 24 and is 1048576 seconds.
  EXPECT_DOUBLE_EQ(dur.back(), 0.0625 * std::pow(2, 24));
  const std::vector<double>& hs = c.connHandshakeLatency->Bounds();
  ASSERT_EQ(hs.size(), 35u);
  EXPECT_DOUBLE_EQ(hs.front(), 0.001);
  // 0.001 * 1.3 is rounded in binary, hence the tolerance.
  EXPECT_NEAR(hs[1], 0.0013, 1e-12);
  const std::vector<double> dial = {0.001, 0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 2};
  // These bounds are literals on both sides, so exact equality holds.
  EXPECT_EQ(c.dialLatency->Bounds(), dial);
  EXPECT_EQ(c.dialRankingDelay->Bounds(), dial);
}

}  // namespace
}  // namespace p2p::swarm
