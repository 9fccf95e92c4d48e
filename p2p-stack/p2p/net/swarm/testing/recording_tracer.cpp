/*
 * Turns metrics callbacks into text lines that a test can compare. Each callback formats its
 * arguments and passes the line to Record, which appends it under mu_ and wakes AwaitCalls. Tests
 * usually wait for a count first and then read a copy through Calls. The wording of the lines is
 * what tests match against, so changing a format string changes their expected values.
 */
#include "p2p-stack/p2p/net/swarm/testing/recording_tracer.h"

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"

namespace p2p::swarm::testing {

void RecordingTracer::Record(std::string line) {
  {
    // The inner scope releases the lock before the notify, so a woken waiter doesn't block on it
    // at once.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  recorded_.notify_all();
}

// Counts from the tracer's creation, not from this call: with three lines recorded, waiting for 3
// returns true immediately, and waiting for 4 needs one more.
bool RecordingTracer::AwaitCalls(size_t n, base::Duration watchdog) const {
  std::unique_lock lock(mu_);
  return recorded_.wait_for(lock, watchdog, [&] { return calls_.size() >= n; });
}

std::vector<std::string> RecordingTracer::Calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can walk it while other threads keep recording.
  return calls_;
}

void RecordingTracer::ClosedConnection(network::Direction dir, base::Duration duration,
                                       const network::ConnectionState& /*state*/,
                                       const multiaddr::Multiaddr& local_addr) {
  // The connection state is left out of the line, so a test can't check it through this tracer.
  Record(fmt::format("ClosedConnection dir={} duration={} local={}", network::String(dir),
                     base::DurationString(duration), local_addr));
}

void RecordingTracer::CompletedHandshake(base::Duration duration,
                                         const network::ConnectionState& /*state*/,
                                         const multiaddr::Multiaddr& local_addr) {
  Record(fmt::format("CompletedHandshake duration={} local={}", base::DurationString(duration),
                     local_addr));
}

void RecordingTracer::DialCompleted(bool success, int num_dials, base::Duration duration) {
  Record(fmt::format("DialCompleted success={} dials={} duration={}", success, num_dials,
                     base::DurationString(duration)));
}

void RecordingTracer::DialRankingDelay(base::Duration delay) {
  Record(fmt::format("DialRankingDelay delay={}", base::DurationString(delay)));
}

void RecordingTracer::FailedDialing(const multiaddr::Multiaddr& addr, const base::Error& err,
                                    const std::optional<base::Error>& cause) {
  // A missing cause prints as "none", which keeps the line's shape the same in both cases.
  Record(fmt::format("FailedDialing addr={} error={} cause={}", addr, err.Message(),
                     cause ? cause->Message() : "none"));
}

void RecordingTracer::OpenedConnection(network::Direction dir,
                                       const crypto::PubKeyPtr& /*remote_key*/,
                                       const network::ConnectionState& /*state*/,
                                       const multiaddr::Multiaddr& local_addr) {
  Record(fmt::format("OpenedConnection dir={} local={}", network::String(dir), local_addr));
}

void RecordingTracer::UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state,
                                                     int next_request_allowed_after,
                                                     double success_fraction) {
  // The state is printed as its enumerator's number, so reordering BlackHoleState would change the
  // recorded lines.
  Record(fmt::format("UpdatedBlackHoleSuccessCounter name={} state={} next={} fraction={}", name,
                     static_cast<int>(state), next_request_allowed_after, success_fraction));
}

}  // namespace p2p::swarm::testing
