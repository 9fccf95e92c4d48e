#pragma once

#include <cstdint>
#include <vector>

#include "base/time.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/logging/connection_tracer.h"

namespace quic::ackhandler::testing {

// Owns tagged frames (MAX_DATA frames whose limit is the tag) and records what it heard of
// each, so a test can check that every frame's fate was told exactly once.
class FrameRecorder final : public FrameHandler {
 public:
  // A frame tagged `tag`, owned by this recorder.
  [[nodiscard]] Frame Make(int64_t tag);
  [[nodiscard]] std::vector<Frame> One(int64_t tag);

  void OnAcked(std::unique_ptr<wire::Frame> f) override;
  void OnLost(std::unique_ptr<wire::Frame> f) override;

  std::vector<int64_t> acked;
  std::vector<int64_t> lost;
};

// A tracer with every loss-recovery callback set, keeping what it was told.
class TraceRecorder {
 public:
  TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  [[nodiscard]] const logging::ConnectionTracer* tracer() const { return &tracer_; }

  struct Lost {
    protocol::EncryptionLevel level;
    protocol::PacketNumber pn;
    logging::PacketLossReason reason;
    friend bool operator==(const Lost&, const Lost&) = default;
  };
  struct LossTimer {
    logging::TimerType type;
    protocol::EncryptionLevel level;
    base::Time time;
    friend bool operator==(const LossTimer&, const LossTimer&) = default;
  };

  std::vector<protocol::PacketNumber> acknowledged;
  std::vector<Lost> lost;
  std::vector<uint32_t> pto_counts;
  std::vector<LossTimer> set_timers;
  std::vector<LossTimer> expired;  // time unused
  int canceled = 0;
  struct Metrics {
    protocol::ByteCount cwnd;
    protocol::ByteCount bytes_in_flight;
    int packets_in_flight;
  };
  std::vector<Metrics> metrics;  // every report, oldest first

 private:
  logging::ConnectionTracer tracer_;
};

}  // namespace quic::ackhandler::testing
