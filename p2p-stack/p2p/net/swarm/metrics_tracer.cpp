/*
 * Turns swarm events into labelled metrics. NewMetricsTracer applies its options, registers the
 * collectors and returns a tracer that keeps no state of its own: each method builds its label
 * values and updates the collectors reached through Collectors. The helpers above the class reduce
 * connection states, dial errors and dial counts to short label texts.
 */
#include "p2p-stack/p2p/net/swarm/metrics_tracer.h"

#include <chrono>
#include <string>

#include "base/context.h"
#include "p2p-stack/p2p/metricshelper/metricshelper.h"
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"
#include "p2p-stack/p2p/net/swarm/dial_error.h"
#include "p2p-stack/p2p/net/swarm/swarm_metrics.h"

namespace p2p::swarm {
namespace {

using metricshelper::PooledLabels;

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// The labels of a connection after its direction (when it has one).
struct ConnLabels {
  // Only an empty transport is replaced by "unknown"; an empty security or muxer is passed on as
  // it is.
  ConnLabels(const network::ConnectionState& state, const multiaddr::Multiaddr& local)
      : transport(state.Transport.empty() ? std::string_view("unknown")
                                          : std::string_view(state.Transport)),
        security(state.Security),
        muxer(state.StreamMultiplexer),
        early_muxer(state.UsedEarlyMuxerNegotiation ? "true" : "false"),
        ip_version(metricshelper::GetIPVersion(local)) {}
  // The views point into the connection state, so these labels must not outlive it.
  std::string_view transport;
  std::string_view security;
  std::string_view muxer;
  std::string_view early_muxer;
  std::string_view ip_version;
};

// Tests run from the most specific meaning to the least, and the first match wins. A deadline in
// either the error or its cause comes before cancellation, so a cancelled dial whose cause is an
// expired deadline counts as "deadline".
const char* DialErrorClass(const base::Error& err, const std::optional<base::Error>& cause) {
  if (err.Is(base::kDeadlineExceeded) || (cause && cause->Is(base::kDeadlineExceeded))) {
    return "deadline";
  }
  if (err.Is(base::kCanceled)) {
    if (cause && cause->Is(base::kCanceled)) return "application canceled";
    // This is the cause dialSync sets when the last caller leaves with a connection, so dials that
    // merely lost the race are kept apart from real failures.
    if (cause && cause->Is(ErrConcurrentDialSuccessful)) {
      return "canceled: concurrent dial successful";
    }
    return "canceled: other";
  }
  if (err.IsTimeout()) return "timeout";
  // The refusal is recognised by its message text, so a change of that wording would move such
  // errors to "other".
  if (err.Message().find("connect: connection refused") != std::string::npos) {
    return "connection refused";
  }
  return "other";
}

// Caps the label at seven possible values however many addresses were dialed: 5 gives "5", while 6
// and 40 both give ">=6".
const char* NumDials(int n) {
  static constexpr const char* kTexts[] = {"0", "1", "2", "3", "4", "5"};
  return n >= 0 && n <= 5 ? kTexts[n] : ">=6";
}

class metricsTracer final : public MetricsTracer {
 public:
  void ClosedConnection(network::Direction dir, base::Duration duration,
                        const network::ConnectionState& state,
                        const multiaddr::Multiaddr& local_addr) override {
    const ConnLabels c(state, local_addr);
    PooledLabels labels;
    // The values carry no names, so their order alone ties them to the labels. The same set serves
    // both the counter and the duration.
    const auto& l = labels.Set({metricshelper::GetDirection(dir), c.transport, c.security, c.muxer,
                                c.early_muxer, c.ip_version});
    Collectors().connsClosed->Inc(l);
    Collectors().connDuration->Observe(l, Seconds(duration));
  }

  void CompletedHandshake(base::Duration duration, const network::ConnectionState& state,
                          const multiaddr::Multiaddr& local_addr) override {
    const ConnLabels c(state, local_addr);
    PooledLabels labels;
    // Unlike the opened and closed metrics, the handshake latency has no direction label.
    Collectors().connHandshakeLatency->Observe(
        labels.Set({c.transport, c.security, c.muxer, c.early_muxer, c.ip_version}),
        Seconds(duration));
  }

  // A worker reports here once, when its loop ends, so the latency covers its whole run and is
  // split by result and number of dials.
  void DialCompleted(bool success, int num_dials, base::Duration duration) override {
    PooledLabels labels;
    const auto& l = labels.Set({success ? "success" : "failed", NumDials(num_dials)});
    Collectors().dialsPerPeer->Inc(l);
    Collectors().dialLatency->Observe(l, Seconds(duration));
  }

  void DialRankingDelay(base::Duration delay) override {
    PooledLabels labels;
    // Observed with an empty label set, so all delays fall into one series.
    Collectors().dialRankingDelay->Observe(labels.Set({}), Seconds(delay));
  }

  void FailedDialing(const multiaddr::Multiaddr& addr, const base::Error& err,
                     const std::optional<base::Error>& cause) override {
    PooledLabels labels;
    // The transport and IP version come from the address that was dialed, as a failed dial has no
    // connection state to read them from.
    Collectors().dialError->Inc(
        labels.Set({metricshelper::GetTransport(addr), DialErrorClass(err, cause),
                    metricshelper::GetIPVersion(addr)}));
  }

  void OpenedConnection(network::Direction dir, const crypto::PubKeyPtr& remote_key,
                        const network::ConnectionState& state,
                        const multiaddr::Multiaddr& local_addr) override {
    const ConnLabels c(state, local_addr);
    const char* direction = metricshelper::GetDirection(dir);
    PooledLabels labels;
    Collectors().connsOpened->Inc(
        labels.Set({direction, c.transport, c.security, c.muxer, c.early_muxer, c.ip_version}));
    // Without a remote key the connection is still counted above and only the key type is left
    // out. The label buffer can be set again because the first count is already done.
    if (remote_key) {
      Collectors().keyTypes->Inc(
          labels.Set({direction, crypto::KeyTypeString(remote_key->Type())}));
    }
  }

  void UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state,
                                      int next_request_allowed_after,
                                      double success_fraction) override {
    PooledLabels labels;
    const auto& l = labels.Set({name});
    // The state is exported as its numeric enum value, so reordering the enum would change what
    // existing readings mean.
    Collectors().blackHoleSuccessCounterState->Set(l, static_cast<double>(state));
    Collectors().blackHoleSuccessCounterSuccessFraction->Set(l, success_fraction);
    Collectors().blackHoleSuccessCounterNextRequestAllowedAfter->Set(
        l, static_cast<double>(next_request_allowed_after));
  }
};

}  // namespace

// A null registerer leaves the one already in the settings in place, so the option can be passed
// unconditionally.
MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg) {
  return [reg](MetricsTracerSettings& settings) {
    if (reg != nullptr) settings.reg = reg;
  };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(const std::vector<MetricsTracerOption>& opts) {
  MetricsTracerSettings settings;
  // Options are applied in order, so a later one overrides an earlier one, and all of them must
  // run before the registerer is used below.
  for (const MetricsTracerOption& opt : opts) opt(settings);
  RegisterCollectors(*settings.reg);
  return std::make_shared<metricsTracer>();
}

}  // namespace p2p::swarm
