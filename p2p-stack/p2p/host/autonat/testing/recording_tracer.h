/*
 * Declares a tracer whose hooks each add to one of six vectors, with a const getter for each
 * vector. The getters return snapshots, so a list already fetched does not grow with later hook
 * calls.
 */
#pragma once

// A metrics tracer that keeps every hook call, for tests that follow the detector's and the
// service's decisions. Thread-safe.

#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/p2p/host/autonat/metrics.h"

namespace p2p::autonat::testing {

class RecordingTracer final : public MetricsTracer {
 public:
  void NextProbeTime(base::WallTime t) override;
  void OutgoingDialRefused(const std::string& reason) override;
  void OutgoingDialResponse(ResponseStatus status) override;
  void ReachabilityStatus(network::Reachability status) override;
  void ReachabilityStatusConfidence(int confidence) override;
  void ReceivedDialResponse(ResponseStatus status) override;

  [[nodiscard]] std::vector<base::WallTime> NextProbes() const;
  [[nodiscard]] std::vector<std::string> Refusals() const;
  // Statuses come back as integers, so cast the expected enumerator when comparing.
  [[nodiscard]] std::vector<int> Outgoing() const;
  [[nodiscard]] std::vector<network::Reachability> Statuses() const;
  [[nodiscard]] std::vector<int> Confidences() const;
  [[nodiscard]] std::vector<int> Received() const;

 private:
  // Guards all six vectors; mutable so that the const getters can lock it. Order is kept within a
  // vector, but nothing relates entries of different vectors.
  mutable base::Mutex mu_;
  std::vector<base::WallTime> next_probes_;
  std::vector<std::string> refusals_;
  std::vector<int> outgoing_;
  std::vector<network::Reachability> statuses_;
  std::vector<int> confidences_;
  std::vector<int> received_;
};

}  // namespace p2p::autonat::testing
