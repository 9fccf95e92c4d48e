/*
 * Builds the one set of swarm counters, histograms and gauges that the process shares, and hands
 * it to a metrics registry. The first call of Collectors runs Make, and later calls return the
 * same objects, so an update made through one reference shows up wherever the set is registered.
 * RegisterCollectors gets its set through Collectors too, so it may come before or after the first
 * update.
 */
#include "p2p-stack/p2p/net/swarm/swarm_metrics.h"

#include <string>

#include "p2p-stack/p2p/metricshelper/metricshelper.h"

namespace p2p::swarm {
namespace {

constexpr const char* kNamespace = "libp2p_swarm";

// The loop stops on the number of bounds, not on their value: start 1, factor 2, count 3 gives 1,
// 2, 4. A count of zero or less gives an empty list.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (double v = start; static_cast<int>(out.size()) < count; v *= factor) out.push_back(v);
  return out;
}

base::metrics::Opts Named(std::string name, std::string help) {
  return {.Namespace = kNamespace, .Name = std::move(name), .Help = std::move(help)};
}

const std::vector<double> kDialLatencyBounds = {0.001, 0.01, 0.05, 0.1, 0.2, 0.3,
                                                0.4,   0.5,  0.75, 1,   2};

SwarmCollectors Make() {
  // Opened, closed and duration metrics share this list, so their series can be matched label by
  // label.
  const std::vector<std::string> conn_labels = {"dir",   "transport",   "security",
                                                "muxer", "early_muxer", "ip_version"};
  SwarmCollectors c;
  c.connsOpened = std::make_shared<base::metrics::CounterVec>(
      Named("connections_opened_total", "Connections Opened"), conn_labels);
  c.keyTypes = std::make_shared<base::metrics::CounterVec>(
      Named("key_types_total", "key type"), std::vector<std::string>{"dir", "key_type"});
  c.connsClosed = std::make_shared<base::metrics::CounterVec>(
      Named("connections_closed_total", "Connections Closed"), conn_labels);
  c.dialError = std::make_shared<base::metrics::CounterVec>(
      Named("dial_errors_total", "Dial Error"),
      std::vector<std::string>{"transport", "error", "ip_version"});
  // 25 bounds doubling from 1/16 s up to 2^20 s, about 12 days.
  c.connDuration = std::make_shared<base::metrics::HistogramVec>(
      Named("connection_duration_seconds", "Duration of a Connection"), conn_labels,
      ExponentialBuckets(1.0 / 16, 2, 25));
  // 35 bounds from 1 ms to 0.001 * 1.3^34, about 7.5 s. There is no "dir" label here, unlike in
  // the connection metrics above.
  c.connHandshakeLatency = std::make_shared<base::metrics::HistogramVec>(
      Named("handshake_latency_seconds", "Duration of the libp2p Handshake"),
      std::vector<std::string>{"transport", "security", "muxer", "early_muxer", "ip_version"},
      ExponentialBuckets(0.001, 1.3, 35));
  c.dialsPerPeer = std::make_shared<base::metrics::CounterVec>(
      Named("dials_per_peer_total", "Number of addresses dialed per peer"),
      std::vector<std::string>{"outcome", "num_dials"});
  c.dialLatency = std::make_shared<base::metrics::HistogramVec>(
      Named("dial_latency_seconds", "time taken to establish connection with the peer"),
      std::vector<std::string>{"outcome", "num_dials"}, kDialLatencyBounds);
  c.dialRankingDelay = std::make_shared<base::metrics::HistogramVec>(
      Named("dial_ranking_delay_seconds", "delay introduced by the dial ranking logic"),
      std::vector<std::string>{}, kDialLatencyBounds);
  c.blackHoleSuccessCounterState = std::make_shared<base::metrics::GaugeVec>(
      Named("black_hole_filter_state", "State of the black hole filter"),
      std::vector<std::string>{"name"});
  c.blackHoleSuccessCounterSuccessFraction = std::make_shared<base::metrics::GaugeVec>(
      Named("black_hole_filter_success_fraction",
            "Fraction of successful dials among the last n requests"),
      std::vector<std::string>{"name"});
  c.blackHoleSuccessCounterNextRequestAllowedAfter = std::make_shared<base::metrics::GaugeVec>(
      Named("black_hole_filter_next_request_allowed_after",
            "Number of requests after which the next request will be allowed"),
      std::vector<std::string>{"name"});
  return c;
}

}  // namespace

const SwarmCollectors& Collectors() {
  // Initialising a static local is thread-safe, so racing first calls still run Make once. The set
  // is never deleted, so references stay valid during process exit.
  static const SwarmCollectors& collectors = *new SwarmCollectors(Make());
  return collectors;
}

void RegisterCollectors(base::metrics::Registerer& reg) {
  const SwarmCollectors& c = Collectors();
  // A collector added to Make must be listed here as well; otherwise it is updated but never
  // exported.
  metricshelper::RegisterCollectors(
      reg, {c.connsOpened, c.keyTypes, c.connsClosed, c.dialError, c.connDuration,
            c.connHandshakeLatency, c.dialsPerPeer, c.dialRankingDelay, c.dialLatency,
            c.blackHoleSuccessCounterSuccessFraction, c.blackHoleSuccessCounterState,
            c.blackHoleSuccessCounterNextRequestAllowedAfter});
}

}  // namespace p2p::swarm
