/*
 * Writes down what it is told so that a test can compare it later. FrameRecorder hands out frames
 * carrying a number and, as their handler, notes that number when one comes back acknowledged or
 * lost; TraceRecorder fills the callbacks of a tracer and stores or counts what they report.
 */
#include "quic/internal/ackhandler/testing/recorders.h"

#include <memory>

#include "quic/internal/wire/flow_control_frames.h"

namespace quic::ackhandler::testing {
namespace {

// The reference cast throws std::bad_cast for a frame of another type, so only frames like those
// from Make can be recorded.
int64_t Tag(const wire::Frame& f) { return dynamic_cast<const wire::MaxDataFrame&>(f).MaximumData; }

}  // namespace

Frame FrameRecorder::Make(int64_t tag) {
  auto f = std::make_unique<wire::MaxDataFrame>();
  f->MaximumData = tag;
  return Frame{.frame = std::move(f), .handler = this};
}

std::vector<Frame> FrameRecorder::One(int64_t tag) {
  std::vector<Frame> frames;
  frames.push_back(Make(tag));
  return frames;
}

void FrameRecorder::OnAcked(std::unique_ptr<wire::Frame> f) { acked.push_back(Tag(*f)); }
void FrameRecorder::OnLost(std::unique_ptr<wire::Frame> f) { lost.push_back(Tag(*f)); }

// The callbacks capture this, so the recorder must stay at its address for as long as the tracer
// can be called.
TraceRecorder::TraceRecorder() {
  tracer_.UpdatedMetrics = [this](const utils::RTTStats&, protocol::ByteCount cwnd_now,
                                  protocol::ByteCount in_flight, int packets) {
    metrics.push_back(
        {.cwnd = cwnd_now, .bytes_in_flight = in_flight, .packets_in_flight = packets});
  };
  tracer_.AcknowledgedPacket = [this](protocol::EncryptionLevel, protocol::PacketNumber pn) {
    acknowledged.push_back(pn);
  };
  tracer_.LostPacket = [this](protocol::EncryptionLevel level, protocol::PacketNumber pn,
                              logging::PacketLossReason reason) {
    lost.push_back({level, pn, reason});
  };
  tracer_.UpdatedPTOCount = [this](uint32_t count) { pto_counts.push_back(count); };
  tracer_.SetLossTimer = [this](logging::TimerType type, protocol::EncryptionLevel level,
                                base::Time t) {
    set_timers.push_back({type, level, t});
  };
  tracer_.LossTimerExpired = [this](logging::TimerType type, protocol::EncryptionLevel level) {
    // This callback carries no time, so the entry gets a default one.
    expired.push_back({type, level, base::Time{}});
  };
  tracer_.LossTimerCanceled = [this] { ++canceled; };
}

}  // namespace quic::ackhandler::testing
