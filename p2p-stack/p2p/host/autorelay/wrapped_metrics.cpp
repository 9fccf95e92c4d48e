/*
 * Passes the finder's reports on to an optional tracer. The methods share one pattern: test the
 * pointer, forward the arguments unchanged, and do nothing when there is no tracer. No counts or
 * state are kept here, so the outcome of a call is decided by the tracer behind it.
 */
#include "p2p-stack/p2p/host/autorelay/metrics.h"

namespace p2p::autorelay {

void wrappedMetricsTracer::CandidateAdded(int count) {
  // The pointer is set at construction and not changed in this class, so testing it needs no lock.
  if (mt_) mt_->CandidateAdded(count);
}
void wrappedMetricsTracer::CandidateChecked(bool supports_circuit_v2) {
  if (mt_) mt_->CandidateChecked(supports_circuit_v2);
}
void wrappedMetricsTracer::CandidateLoopState(candidateLoopState state) {
  if (mt_) mt_->CandidateLoopState(state);
}
void wrappedMetricsTracer::CandidateRemoved(int count) {
  if (mt_) mt_->CandidateRemoved(count);
}
void wrappedMetricsTracer::DesiredReservations(int count) {
  if (mt_) mt_->DesiredReservations(count);
}
void wrappedMetricsTracer::RelayAddressCount(int count) {
  if (mt_) mt_->RelayAddressCount(count);
}
void wrappedMetricsTracer::RelayAddressUpdated() {
  if (mt_) mt_->RelayAddressUpdated();
}
void wrappedMetricsTracer::RelayFinderStatus(bool active) {
  if (mt_) mt_->RelayFinderStatus(active);
}
void wrappedMetricsTracer::ReservationEnded(int count) {
  if (mt_) mt_->ReservationEnded(count);
}
void wrappedMetricsTracer::ReservationOpened(int count) {
  if (mt_) mt_->ReservationOpened(count);
}
void wrappedMetricsTracer::ReservationRequestFinished(bool is_refresh,
                                                      const std::optional<base::Error>& err) {
  // The wrapper does not look at the error; turning it into an outcome label is the tracer's work.
  if (mt_) mt_->ReservationRequestFinished(is_refresh, err);
}
void wrappedMetricsTracer::ScheduledWorkUpdated(const scheduledWorkTimes& times) {
  if (mt_) mt_->ScheduledWorkUpdated(times);
}

}  // namespace p2p::autorelay
