/*
 * Turns send, acknowledgement and loss reports into a congestion window and a pacing rate.
 * Acknowledgements outside recovery grow the window through slow start, then Reno or CUBIC;
 * congestion events first update the stability estimate and only then may cut. Each cut stores the
 * largest retransmittable packet number sent so far, and that mark both defines recovery and
 * filters later losses. The pacer reads the window back through BandwidthEstimate(), so a window
 * change alters the pacing rate too.
 */
#include "quic/internal/congestion/cubic_sender.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic::congestion {
namespace {

using logging::CongestionState;
using protocol::ByteCount;

constexpr ByteCount kMinCongestionWindowDatagrams = 150;
constexpr ByteCount kMaxCongestionWindowDatagrams = 10000;

// Congestion events are remembered this long for the burst test.
constexpr base::Duration kLossEventMemory = base::seconds(10);
// Three congestion events within this time are a burst.
constexpr size_t kBurstEvents = 3;
constexpr base::Duration kBurstWindow = base::seconds(2);
// A second cut within this time of the last one backs off harder.
constexpr base::Duration kRecentCutback = base::seconds(5);

}  // namespace

// The initial window is taken as given: the floor is applied only by a cut or a datagram size
// change, the cap only during growth.
cubicSender::cubicSender(base::Clock& clock, const utils::RTTStats& rttStats, bool reno,
                         ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                         const logging::ConnectionTracer* tracer)
    : rttStats_(rttStats),
      clock_(clock),
      reno_(reno),
      congestionWindow_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      tracer_(tracer),
      pacer_([this] { return BandwidthEstimate(); }) {
  if (tracer_ != nullptr && tracer_->UpdatedCongestionState) {
    // Recorded as already reported, so that the first slow-start acknowledgement does not report
    // the state again.
    lastState_ = CongestionState::kSlowStart;
    tracer_->UpdatedCongestionState(CongestionState::kSlowStart);
  }
}

std::unique_ptr<cubicSender> newCubicSender(base::Clock& clock, const utils::RTTStats& rttStats,
                                            bool reno, ByteCount initialMaxDatagramSize,
                                            ByteCount initialCongestionWindow,
                                            const logging::ConnectionTracer* tracer) {
  return std::make_unique<cubicSender>(clock, rttStats, reno, initialMaxDatagramSize,
                                       initialCongestionWindow, tracer);
}

void cubicSender::SetGamingMode() {
  reno_ = false;
  pacer_.SetGamingMode(true);
}

ByteCount cubicSender::maxCongestionWindow() const {
  return kMaxCongestionWindowDatagrams * maxDatagramSize_;
}

ByteCount cubicSender::minCongestionWindow() const {
  return kMinCongestionWindowDatagrams * maxDatagramSize_;
}

// One free byte is enough, so a full packet may carry the bytes in flight past the window by less
// than its own size.
bool cubicSender::CanSend(ByteCount bytesInFlight) const {
  return bytesInFlight < congestionWindow_;
}

bool cubicSender::HasPacingBudget(base::Time now) const {
  return pacer_.Budget(now) >= maxDatagramSize_;
}

// Recovery lasts until a packet sent after the cut is acknowledged. Both numbers start out
// invalid, so without the first test a new connection would count as recovering.
bool cubicSender::InRecovery() const {
  return largestAckedPacketNumber_ != protocol::kInvalidPacketNumber &&
         largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

bool cubicSender::InSlowStart() const { return congestionWindow_ < slowStartThreshold_; }

std::optional<base::Time> cubicSender::TimeUntilSend(ByteCount /*bytesInFlight*/) const {
  return pacer_.TimeUntilSendWithFramePriority();
}

Bandwidth cubicSender::BandwidthEstimate() const {
  const int64_t srtt = rttStats_.SmoothedRTT().count();
  if (srtt <= 0) return kUnknownBandwidth;
  // The division comes before the factor 8, so the rate is cut to whole bytes per second: 480000
  // bytes per 100 ms gives 4800000 bytes/s, or 38.4 Mbit/s.
  const unsigned __int128 bits = static_cast<unsigned __int128>(congestionWindow_) * 1'000'000'000 /
                                 static_cast<uint64_t>(srtt) * 8;
  // All ones would read as "unknown".
  constexpr Bandwidth kLargestKnown = kUnknownBandwidth - 1;
  return bits > kLargestKnown ? kLargestKnown : static_cast<Bandwidth>(bits);
}

void cubicSender::OnPacketSent(base::Time sentTime, ByteCount /*bytesInFlight*/,
                               protocol::PacketNumber packetNumber, ByteCount bytes,
                               bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  // Other packets use up pacing budget but must not move the mark that the next cut takes as the
  // end of recovery.
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = packetNumber;
  hybridSlowStart_.OnPacketSent(packetNumber);
}

void cubicSender::OnPacketAcked(protocol::PacketNumber packetNumber, ByteCount ackedBytes,
                                ByteCount priorInFlight, base::Time eventTime) {
  // Updated before the recovery test, so the acknowledgement that ends recovery already counts
  // towards growth.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, packetNumber);
  if (InRecovery()) return;
  maybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(packetNumber);
}

void cubicSender::maybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight,
                                    base::Time eventTime) {
  if (!isCwndLimited(priorInFlight)) {
    // Restarts the CUBIC epoch, otherwise time spent with an unused window would count as progress
    // along the curve.
    cubic_.OnApplicationLimited();
    maybeTraceStateChange(CongestionState::kApplicationLimited);
    return;
  }
  // Tested before growing, so a slow-start step from just under the cap may end slightly above it;
  // growth then stops.
  if (congestionWindow_ >= maxCongestionWindow()) return;

  if (InSlowStart()) {
    // The step is per acknowledged packet, whatever its size. With 1200-byte datagrams it is 2400
    // bytes normally, 3000 after at least four stable periods and 2160 at low stability.
    double growth = 2.0;
    if (networkStability_ > 0.9 && qualityStablePeriods_ > 3) {
      growth = 2.5;
    } else if (networkStability_ < 0.6) {
      growth = 1.8;
    }
    congestionWindow_ += static_cast<ByteCount>(growth * static_cast<double>(maxDatagramSize_));
    maybeTraceStateChange(CongestionState::kSlowStart);
    return;
  }

  maybeTraceStateChange(CongestionState::kCongestionAvoidance);
  if (reno_) {
    ++numAckedPackets_;
    ByteCount divisor = 8;
    if (networkStability_ > 0.9 && qualityStablePeriods_ > 5) {
      divisor = 6;
    } else if (networkStability_ < 0.7) {
      divisor = 10;
    }
    // With divisor 8, a window of 475200 bytes and 1200-byte datagrams is 396 datagrams, so every
    // 49th acknowledgement adds one datagram.
    const auto acks_per_step = static_cast<uint64_t>(
        std::max<ByteCount>(1, congestionWindow_ / maxDatagramSize_ / divisor));
    if (numAckedPackets_ >= acks_per_step) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  congestionWindow_ = std::min(maxCongestionWindow(),
                               cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_,
                                                               rttStats_.MinRTT(), eventTime));
}

// Decides whether the flow uses enough of its window to earn growth. At 8000 datagrams and
// stability 0.9 the allowance is max(400, 1000) datagrams, so 7000 in flight still count and one
// byte less does not.
bool cubicSender::isCwndLimited(ByteCount priorInFlight) const {
  if (priorInFlight >= congestionWindow_) return true;
  // Datagram traffic rarely fills a large window; a window that is mostly used still grows.
  ByteCount allowance = 200 * maxDatagramSize_;
  if (networkStability_ > 0.7) {
    allowance = 400 * maxDatagramSize_;
  } else if (networkStability_ < 0.4) {
    allowance = 100 * maxDatagramSize_;
  }
  if (congestionWindow_ > 10 * maxDatagramSize_) {
    allowance = std::max(allowance, congestionWindow_ / 8);
  }
  if (InSlowStart() && priorInFlight > congestionWindow_ / 4) return true;
  return congestionWindow_ - priorInFlight <= allowance;
}

void cubicSender::OnCongestionEvent(protocol::PacketNumber packetNumber, ByteCount lostBytes,
                                    ByteCount priorInFlight) {
  // Losses of packets sent before the last cut belong to the episode that cut already answered.
  if (packetNumber <= largestSentAtLastCutback_) return;

  const base::Time now = clock_.Now();
  recentLossEvents_.push_back(now);
  while (!recentLossEvents_.empty() && recentLossEvents_.front() <= now - kLossEventMemory) {
    recentLossEvents_.pop_front();
  }
  // With nothing in flight there is no share to measure; 0 / 0 must not read as a large loss.
  const double ratio =
      priorInFlight > 0 ? static_cast<double>(lostBytes) / static_cast<double>(priorInFlight) : 0.0;
  // The current event is already in the queue, so this measures back to the second event before
  // it. The size test must come first to keep the index valid.
  const bool burst =
      recentLossEvents_.size() >= kBurstEvents &&
      now - recentLossEvents_[recentLossEvents_.size() - kBurstEvents] < kBurstWindow;

  if (burst) {
    // Trust is lost quickly and regained slowly: a burst takes off a fifth, a calm event closes
    // 0.5 % of the gap to 1, as from 0.9 to 0.9005. This runs even for losses too small to cut.
    networkStability_ = std::max(0.2, 0.8 * networkStability_);
    qualityStablePeriods_ = 0;
  } else {
    networkStability_ = std::min(1.0, 0.005 + 0.995 * networkStability_);
    if (networkStability_ > 0.85) ++qualityStablePeriods_;
  }

  // At stability 0.9005 the calm threshold is 0.095025, so losing 9500 of 100000 bytes leaves the
  // window alone and 9600 cuts it. An event without lost bytes has ratio 0 and never cuts.
  const double small_loss_threshold = burst ? 0.05 : 0.1 * (0.5 + 0.5 * networkStability_);
  if (ratio < small_loss_threshold) return;

  // Must be read before the next line overwrites the time of the previous cut.
  const bool cut_recently = lastQualityReduction_ && now - *lastQualityReduction_ < kRecentCutback;
  lastQualityReduction_ = now;
  maybeTraceStateChange(CongestionState::kRecovery);

  if (reno_) {
    double factor = 0.99;
    // Tested before the recent cut, so a burst soon after a cut takes 0.85 and not 0.765.
    if (burst || networkStability_ < 0.6) {
      factor = 0.85;
    } else if (cut_recently) {
      factor = 0.765;
    }
    congestionWindow_ = static_cast<ByteCount>(factor * static_cast<double>(congestionWindow_));
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  // Can also raise a window that started below the floor: 100 datagrams become 150 on the first
  // cut.
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow());
  // Equal to the window, so InSlowStart() turns false and growth continues in congestion
  // avoidance.
  slowStartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void cubicSender::MaybeExitSlowStart() {
  if (InSlowStart() &&
      hybridSlowStart_.ShouldExitSlowStart(rttStats_.LatestRTT(), rttStats_.MinRTT(),
                                           congestionWindow_ / maxDatagramSize_)) {
    // Leaves slow start without shrinking the window.
    slowStartThreshold_ = congestionWindow_;
    maybeTraceStateChange(CongestionState::kCongestionAvoidance);
  }
}

void cubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) {
    protocol::Panic(fmt::format("congestion BUG: decreased max datagram size from {} to {}",
                                maxDatagramSize_, size));
  }
  // A window sitting at the floor stays at the floor of the new size.
  if (congestionWindow_ == minCongestionWindow()) {
    // Uses the new size directly, because minCongestionWindow() still works with the old one here.
    congestionWindow_ = kMinCongestionWindowDatagrams * size;
  }
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void cubicSender::maybeTraceStateChange(CongestionState state) {
  if (tracer_ == nullptr || !tracer_->UpdatedCongestionState || state == lastState_) return;
  lastState_ = state;
  tracer_->UpdatedCongestionState(state);
}

}  // namespace quic::congestion
