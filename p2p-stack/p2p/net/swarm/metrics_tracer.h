#pragma once

// MetricsTracer: what the swarm reports about its connections, dials and black-hole counters.
// A swarm without one reports nothing. The implementation owns the "libp2p_swarm" collectors.
// Threading: called from every dialling, accepting and closing thread of the swarm at once;
// implementations are thread-safe and never block.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/metrics/registry.h"
#include "base/time.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::swarm {

enum class BlackHoleState : int;

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;

  virtual void ClosedConnection(network::Direction dir, base::Duration duration,
                                const network::ConnectionState& state,
                                const multiaddr::Multiaddr& local_addr) = 0;
  virtual void CompletedHandshake(base::Duration duration, const network::ConnectionState& state,
                                  const multiaddr::Multiaddr& local_addr) = 0;
  // One whole peer dial: its outcome, how many addresses it dialled and how long it took.
  virtual void DialCompleted(bool success, int num_dials, base::Duration duration) = 0;
  virtual void DialRankingDelay(base::Duration delay) = 0;
  // One failed address dial, with the cause with which the dial's context ended, if it had.
  virtual void FailedDialing(const multiaddr::Multiaddr& addr, const base::Error& err,
                             const std::optional<base::Error>& cause) = 0;
  virtual void OpenedConnection(network::Direction dir, const crypto::PubKeyPtr& remote_key,
                                const network::ConnectionState& state,
                                const multiaddr::Multiaddr& local_addr) = 0;
  virtual void UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state,
                                              int next_request_allowed_after,
                                              double success_fraction) = 0;
};

struct MetricsTracerSettings {
  base::metrics::Registerer* reg = &base::metrics::DefaultRegisterer();
};
using MetricsTracerOption = std::function<void(MetricsTracerSettings&)>;

// Replaces the default registerer when `reg` is given; it outlives the tracer.
[[nodiscard]] MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg);

// Registers the swarm's twelve collectors (a repeat is accepted; any other refusal stops the
// process) and returns a tracer that records into them. Its operations borrow their label lists
// from the shared pool.
[[nodiscard]] std::shared_ptr<MetricsTracer> NewMetricsTracer(
    const std::vector<MetricsTracerOption>& opts = {});

}  // namespace p2p::swarm
