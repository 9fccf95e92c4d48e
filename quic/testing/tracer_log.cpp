/*
 * Turns the callbacks of an endpoint tracer into records a test can query. The constructor
 * installs lambdas that append to the lists or bump the counters, and the accessors return copies,
 * so a caller can inspect them while callbacks continue. One mutex covers all of this state.
 */
#include "quic/testing/tracer_log.h"

#include <algorithm>
#include <chrono>

namespace quic::testing {

TracerLog::TracerLog() : tracer_(std::make_shared<logging::Tracer>()) {
  tracer_->DroppedPacket = [this](const base::Endpoint&, logging::PacketType type,
                                  protocol::ByteCount size, logging::PacketDropReason reason) {
    std::lock_guard lock(mu_);
    drops_.push_back(Drop{type, size, reason});
    // Only drops have a waiter, WaitForDrops, so the other callbacks do not notify.
    changed_.notify_all();
  };
  tracer_->SentPacket = [this](const base::Endpoint&, const wire::Header& hdr,
                               protocol::ByteCount size, std::span<const logging::Frame> frames) {
    std::lock_guard lock(mu_);
    // Keeps the number of frames, since the span only views memory owned by the caller.
    sent_.push_back(Sent{hdr, size, frames.size()});
  };
  tracer_->SentVersionNegotiationPacket =
      [this](const base::Endpoint&, const protocol::ArbitraryLenConnectionID&,
             const protocol::ArbitraryLenConnectionID&, std::span<const protocol::Version>) {
        std::lock_guard lock(mu_);
        ++version_negotiations_;
      };
  tracer_->Close = [this] {
    std::lock_guard lock(mu_);
    ++closes_;
  };
}

std::vector<TracerLog::Drop> TracerLog::Drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}

std::vector<TracerLog::Sent> TracerLog::SentPackets() const {
  std::lock_guard lock(mu_);
  return sent_;
}

int TracerLog::VersionNegotiations() const {
  std::lock_guard lock(mu_);
  return version_negotiations_;
}

int TracerLog::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

size_t TracerLog::CountDrops(logging::PacketDropReason reason) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(drops_.begin(), drops_.end(),
                                           [&](const Drop& d) { return d.reason == reason; }));
}

// Drops reported before the call count too: with one already recorded and n = 2, one more is
// enough. The predicate counts by itself because CountDrops would lock mu_ again. Returns false if
// ten seconds pass first.
bool TracerLog::WaitForDrops(logging::PacketDropReason reason, size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return static_cast<size_t>(std::count_if(drops_.begin(), drops_.end(), [&](const Drop& d) {
             return d.reason == reason;
           })) >= n;
  });
}

}  // namespace quic::testing
