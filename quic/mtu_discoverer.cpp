#include "quic/mtu_discoverer.h"

#include <algorithm>

#include "quic/internal/protocol/panic.h"
#include "quic/internal/wire/empty_frames.h"

namespace quic {

protocol::ByteCount MaxMTUDiscoverySize(protocol::ByteCount peer_max_udp_payload_size) {
  if (peer_max_udp_payload_size > 0 && peer_max_udp_payload_size < protocol::kMaxPacketBufferSize) {
    return peer_max_udp_payload_size;
  }
  return protocol::kMaxPacketBufferSize;
}

void mtuFinderAckHandler::OnAcked(std::unique_ptr<wire::Frame>) { finder_.OnAcked(generation_); }

void mtuFinderAckHandler::OnLost(std::unique_ptr<wire::Frame>) { finder_.OnLost(generation_); }

mtuFinder::mtuFinder(const utils::RTTStats& rttStats, protocol::ByteCount start,
                     protocol::ByteCount max, const logging::ConnectionTracer* tracer)
    : rttStats_(rttStats),
      min_(std::min(start, max)),
      lost_{max, protocol::kInvalidByteCount, protocol::kInvalidByteCount},
      tracer_(tracer) {}

protocol::ByteCount mtuFinder::UpperBound() const {
  for (auto it = lost_.rbegin(); it != lost_.rend(); ++it) {
    if (*it != protocol::kInvalidByteCount) return *it;
  }
  return protocol::kInvalidByteCount;
}

bool mtuFinder::ShouldSendProbe(base::Time now) const {
  if (!lastProbeTime_ || inFlight_ != protocol::kInvalidByteCount || Done()) return false;
  return now >= *lastProbeTime_ + 5 * rttStats_.SmoothedRTT();
}

mtuProbe mtuFinder::GetPing(base::Time now) {
  // After a loss, probe below the size that just failed rather than retrying the old bound.
  const protocol::ByteCount bound = lastProbeWasLost_ ? lost_[0] : UpperBound();
  const protocol::ByteCount size = (min_ + bound) / 2;
  lastProbeTime_ = now;
  inFlight_ = size;
  auto [handler, _] = handlers_.try_emplace(generation_, *this, generation_);
  return mtuProbe{
      .ping = ackhandler::Frame{.frame = std::make_unique<wire::PingFrame>(),
                                .handler = &handler->second},
      .size = size,
  };
}

void mtuFinder::OnAcked(uint8_t generation) {
  if (generation != generation_) return;
  if (inFlight_ == protocol::kInvalidByteCount) {
    protocol::Panic("OnAcked callback called although there's no MTU probe packet in flight");
  }
  const protocol::ByteCount size = inFlight_;
  inFlight_ = protocol::kInvalidByteCount;
  min_ = size;
  lastProbeWasLost_ = false;
  // Bounds at or below a size that got through are stale: forget them.
  auto first_above = std::find_if(lost_.begin(), lost_.end(), [size](protocol::ByteCount l) {
    return l != protocol::kInvalidByteCount && l > size;
  });
  if (first_above != lost_.end() && first_above != lost_.begin()) {
    auto tail = std::move(first_above, lost_.end(), lost_.begin());
    std::fill(tail, lost_.end(), protocol::kInvalidByteCount);
  }
  if (tracer_ && tracer_->UpdatedMTU) tracer_->UpdatedMTU(size, Done());
}

void mtuFinder::OnLost(uint8_t generation) {
  if (generation != generation_) return;
  if (inFlight_ == protocol::kInvalidByteCount) {
    protocol::Panic("OnLost callback called although there's no MTU probe packet in flight");
  }
  const protocol::ByteCount size = inFlight_;
  lastProbeWasLost_ = true;
  inFlight_ = protocol::kInvalidByteCount;
  // Kept ascending; a full set drops its largest entry, the oldest bound.
  auto first_above = std::find_if(lost_.begin(), lost_.end(), [size](protocol::ByteCount l) {
    return l != protocol::kInvalidByteCount && l > size;
  });
  if (first_above == lost_.end()) return;
  std::move_backward(first_above, lost_.end() - 1, lost_.end());
  *first_above = size;
  // A loss can end the search too; without this the trace would show it running forever.
  if (Done() && tracer_ && tracer_->UpdatedMTU) tracer_->UpdatedMTU(min_, true);
}

void mtuFinder::Reset(base::Time now, protocol::ByteCount start, protocol::ByteCount max) {
  ++generation_;
  // A new path resumes a running search only: with discovery disabled, or without the
  // don't-fragment bit (where a fragmented probe would "succeed"), it never started.
  if (lastProbeTime_) lastProbeTime_ = now;
  lastProbeWasLost_ = false;
  inFlight_ = protocol::kInvalidByteCount;
  min_ = std::min(start, max);
  lost_ = {max, protocol::kInvalidByteCount, protocol::kInvalidByteCount};
}

}  // namespace quic
