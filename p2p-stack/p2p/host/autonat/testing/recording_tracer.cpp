/*
 * Stores each metrics hook's argument in a vector of its own and hands out copies of those
 * vectors. Hooks go through Append and getters through Copy, and both lock the mutex passed in, so
 * a test may read while other threads still report.
 */
#include "p2p-stack/p2p/host/autonat/testing/recording_tracer.h"

#include <mutex>

namespace p2p::autonat::testing {
namespace {

template <typename T>
std::vector<T> Copy(base::Mutex& mu, const std::vector<T>& v) {
  // The returned copy is built before the guard is released, so no append can change the vector
  // halfway through.
  std::lock_guard lock(mu);
  return v;
}

template <typename T>
void Append(base::Mutex& mu, std::vector<T>& v, T value) {
  std::lock_guard lock(mu);
  v.push_back(std::move(value));
}

}  // namespace

void RecordingTracer::NextProbeTime(base::WallTime t) { Append(mu_, next_probes_, t); }
void RecordingTracer::OutgoingDialRefused(const std::string& reason) {
  Append(mu_, refusals_, reason);
}
void RecordingTracer::OutgoingDialResponse(ResponseStatus status) {
  // Append deduces T from both the vector and the value, so the cast to int is needed for the call
  // to compile.
  Append(mu_, outgoing_, static_cast<int>(status));
}
void RecordingTracer::ReachabilityStatus(network::Reachability status) {
  Append(mu_, statuses_, status);
}
void RecordingTracer::ReachabilityStatusConfidence(int confidence) {
  Append(mu_, confidences_, confidence);
}
void RecordingTracer::ReceivedDialResponse(ResponseStatus status) {
  Append(mu_, received_, static_cast<int>(status));
}

std::vector<base::WallTime> RecordingTracer::NextProbes() const { return Copy(mu_, next_probes_); }
std::vector<std::string> RecordingTracer::Refusals() const { return Copy(mu_, refusals_); }
std::vector<int> RecordingTracer::Outgoing() const { return Copy(mu_, outgoing_); }
std::vector<network::Reachability> RecordingTracer::Statuses() const {
  return Copy(mu_, statuses_);
}
std::vector<int> RecordingTracer::Confidences() const { return Copy(mu_, confidences_); }
std::vector<int> RecordingTracer::Received() const { return Copy(mu_, received_); }

}  // namespace p2p::autonat::testing
