#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/time.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic {

// A padded PING whose acknowledgement proves that the path carries `size` bytes of UDP payload.
struct mtuProbe {
  ackhandler::Frame ping;
  protocol::ByteCount size = 0;
};

// Path MTU discovery as the connection drives it (DPLPMTUD, RFC 8899, in the shape of RFC 9000
// section 14.3). Run loop only, including the probe handlers' calls from loss recovery.
class mtuDiscoverer {
 public:
  virtual ~mtuDiscoverer() = default;
  // The largest UDP payload known to get through: the connection's maximum packet size.
  [[nodiscard]] virtual protocol::ByteCount CurrentSize() const = 0;
  // The next probe; only after ShouldSendProbe said yes. Loss recovery owns the returned frame
  // and tells its handler of the probe's fate.
  [[nodiscard]] virtual mtuProbe GetPing(base::Time now) = 0;
  // Starts over on a new path; reports of probes sent before are ignored from now on. Probing
  // resumes one probe interval later, if it had been started.
  virtual void Reset(base::Time now, protocol::ByteCount start, protocol::ByteCount max) = 0;
  [[nodiscard]] virtual bool ShouldSendProbe(base::Time now) const = 0;
  // Probing begins one probe interval after `now`.
  virtual void Start(base::Time now) = 0;
};

// The upper end of the search for a peer announcing `peer_max_udp_payload_size`: that value when
// it is positive and below our packet buffers, else the buffer size.
[[nodiscard]] protocol::ByteCount MaxMTUDiscoverySize(
    protocol::ByteCount peer_max_udp_payload_size);

class mtuFinder;

// The loss-recovery owner of one generation's probes: it drops reports that a Reset outdated.
class mtuFinderAckHandler final : public ackhandler::FrameHandler {
 public:
  mtuFinderAckHandler(mtuFinder& finder, uint8_t generation)
      : finder_(finder), generation_(generation) {}
  void OnAcked(std::unique_ptr<wire::Frame> f) override;
  void OnLost(std::unique_ptr<wire::Frame> f) override;

 private:
  mtuFinder& finder_;
  uint8_t generation_;
};

// Binary search between the largest size known to work and the smallest size known to fail. One
// loss does not condemn a size: a bound is only given up after three lost probes below it, so
// random loss slows the search instead of stopping it low. One probe at a time, at most one per
// 5 smoothed RTTs. A start above the maximum is lowered to it: the peer takes nothing larger.
// `rttStats` and `tracer` (may be null) outlive the finder, which stays where it
// was made: the handlers it hands out point back to it.
class mtuFinder final : public mtuDiscoverer {
 public:
  mtuFinder(const utils::RTTStats& rttStats, protocol::ByteCount start, protocol::ByteCount max,
            const logging::ConnectionTracer* tracer);
  mtuFinder(const mtuFinder&) = delete;
  mtuFinder& operator=(const mtuFinder&) = delete;

  [[nodiscard]] protocol::ByteCount CurrentSize() const override { return min_; }
  [[nodiscard]] mtuProbe GetPing(base::Time now) override;
  void Reset(base::Time now, protocol::ByteCount start, protocol::ByteCount max) override;
  [[nodiscard]] bool ShouldSendProbe(base::Time now) const override;
  void Start(base::Time now) override { lastProbeTime_ = now; }

 private:
  friend class mtuFinderAckHandler;
  // The search is over once the window between working and failing sizes is this small.
  static constexpr protocol::ByteCount kMaxMTUDiff = 21;
  static constexpr int kLostSlots = 3;

  [[nodiscard]] protocol::ByteCount UpperBound() const;
  [[nodiscard]] bool Done() const { return UpperBound() - min_ <= kMaxMTUDiff; }
  void OnAcked(uint8_t generation);
  void OnLost(uint8_t generation);

  std::optional<base::Time> lastProbeTime_;
  const utils::RTTStats& rttStats_;
  protocol::ByteCount inFlight_ = protocol::kInvalidByteCount;
  protocol::ByteCount min_;
  // Sizes known or assumed to fail, ascending, unused slots -1 at the end; starts with the
  // maximum, so the largest entry is the search's upper bound.
  std::array<protocol::ByteCount, kLostSlots> lost_{};
  bool lastProbeWasLost_ = false;
  uint8_t generation_ = 0;
  const logging::ConnectionTracer* tracer_;
  // One handler per generation, made when that generation probes first; at most 256 since the
  // generation wraps.
  std::map<uint8_t, mtuFinderAckHandler> handlers_;
};

}  // namespace quic
