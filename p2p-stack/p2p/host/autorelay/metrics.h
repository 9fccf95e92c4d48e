#pragma once

// What the relay finder reports, and the tracer that records it under "libp2p_autorelay_".
// Threading: every operation may be called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/metrics/registry.h"
#include "p2p-stack/p2p/host/autorelay/scheduled_work.h"

namespace p2p::autorelay {

// Where the finder's candidate loop waits; recorded as its number.
enum class candidateLoopState {
  kPeerSourceRateLimited = 0,  // for permission to ask the peer source again
  kWaitingOnPeerChan = 1,      // for candidates on the peer source's channel
  kWaitingForTrigger = 2,      // idle, for something to do
  kStopped = 3,
};

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void CandidateAdded(int count) = 0;
  virtual void CandidateChecked(bool supports_circuit_v2) = 0;
  virtual void CandidateLoopState(candidateLoopState state) = 0;
  virtual void CandidateRemoved(int count) = 0;
  virtual void DesiredReservations(int count) = 0;
  virtual void RelayAddressCount(int count) = 0;
  virtual void RelayAddressUpdated() = 0;
  virtual void RelayFinderStatus(bool active) = 0;
  virtual void ReservationEnded(int count) = 0;
  virtual void ReservationOpened(int count) = 0;
  // `err` is none for a granted reservation. A granted new one also counts as opened.
  virtual void ReservationRequestFinished(bool is_refresh,
                                          const std::optional<base::Error>& err) = 0;
  virtual void ScheduledWorkUpdated(const scheduledWorkTimes& times) = 0;
};

// Forwards to `mt` when there is one, so that the finder reports without checking.
class wrappedMetricsTracer final : public MetricsTracer {
 public:
  explicit wrappedMetricsTracer(std::shared_ptr<MetricsTracer> mt = nullptr) : mt_(std::move(mt)) {}

  void CandidateAdded(int count) override;
  void CandidateChecked(bool supports_circuit_v2) override;
  void CandidateLoopState(candidateLoopState state) override;
  void CandidateRemoved(int count) override;
  void DesiredReservations(int count) override;
  void RelayAddressCount(int count) override;
  void RelayAddressUpdated() override;
  void RelayFinderStatus(bool active) override;
  void ReservationEnded(int count) override;
  void ReservationOpened(int count) override;
  void ReservationRequestFinished(bool is_refresh, const std::optional<base::Error>& err) override;
  void ScheduledWorkUpdated(const scheduledWorkTimes& times) override;

 private:
  std::shared_ptr<MetricsTracer> mt_;
};

struct metricsTracerSetting {
  base::metrics::Registerer* reg = &base::metrics::DefaultRegisterer();
};
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;

// Registers into `reg` instead of the process-wide registerer; none keeps the default. `reg`
// outlives the tracer.
[[nodiscard]] MetricsTracerOption WithRegisterer(base::metrics::Registerer* reg);

// The tracer over the process-wide collectors, registered with the registerer (a repeat is
// accepted). Every tracer writes to the same collectors.
[[nodiscard]] std::shared_ptr<MetricsTracer> NewMetricsTracer(
    const std::vector<MetricsTracerOption>& opts = {});

// The "outcome" label of a reservation request: "success" without an error; by the status of a
// reservation error found in `err`'s chain ("reservation refused", ...); else "err other".
[[nodiscard]] const char* getReservationRequestStatus(const std::optional<base::Error>& err);

}  // namespace p2p::autorelay
