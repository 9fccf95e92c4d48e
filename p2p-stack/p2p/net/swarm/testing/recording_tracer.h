#pragma once

// A metrics tracer for tests that records every call, one line per call in call order, e.g.
// "OpenedConnection dir=inbound local=/ip4/127.0.0.1/tcp/1" or "DialCompleted success=true
// dials=2 duration=1.5s".

#include <condition_variable>
#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/p2p/net/swarm/metrics_tracer.h"

namespace p2p::swarm::testing {

class RecordingTracer final : public MetricsTracer {
 public:
  void ClosedConnection(network::Direction dir, base::Duration duration,
                        const network::ConnectionState& state,
                        const multiaddr::Multiaddr& local_addr) override;
  void CompletedHandshake(base::Duration duration, const network::ConnectionState& state,
                          const multiaddr::Multiaddr& local_addr) override;
  void DialCompleted(bool success, int num_dials, base::Duration duration) override;
  void DialRankingDelay(base::Duration delay) override;
  void FailedDialing(const multiaddr::Multiaddr& addr, const base::Error& err,
                     const std::optional<base::Error>& cause) override;
  void OpenedConnection(network::Direction dir, const crypto::PubKeyPtr& remote_key,
                        const network::ConnectionState& state,
                        const multiaddr::Multiaddr& local_addr) override;
  void UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state,
                                      int next_request_allowed_after,
                                      double success_fraction) override;

  [[nodiscard]] std::vector<std::string> Calls() const;
  // Blocks until `n` calls were recorded, or `watchdog` of real time passed (false).
  [[nodiscard]] bool AwaitCalls(size_t n, base::Duration watchdog) const;

 private:
  void Record(std::string line);

  mutable base::Mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<std::string> calls_;
};

}  // namespace p2p::swarm::testing
