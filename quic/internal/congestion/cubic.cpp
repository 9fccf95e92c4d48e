#include "quic/internal/congestion/cubic.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace quic::congestion {
namespace {

using protocol::ByteCount;

// Time is counted in 1/1024 s so that the cube fits the shift below.
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 300;
// The datagram size the curve is scaled with, whatever the path's size is.
constexpr int64_t kDefaultTCPMSS = 1280;
constexpr int64_t kCubeFactor =
    (int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kDefaultTCPMSS;
constexpr float kBeta = 0.99F;
constexpr float kBetaLastMax = 0.995F;

}  // namespace

float Cubic::beta() const {
  const auto n = static_cast<float>(numConnections_);
  return (n - 1 + kBeta) / n;
}

float Cubic::betaLastMax() const {
  const auto n = static_cast<float>(numConnections_);
  return (n - 1 + kBetaLastMax) / n;
}

float Cubic::alpha() const {
  const auto n = static_cast<float>(numConnections_);
  const float b = beta();
  return 3 * n * n * (1 - b) / (1 + b);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount currentWindow) {
  // Below the previous maximum the flow is still converging: remember a little less, so that
  // the next curve flattens out earlier and leaves room to other flows.
  if (currentWindow + kDefaultTCPMSS < lastMaxCongestionWindow_) {
    lastMaxCongestionWindow_ =
        static_cast<ByteCount>(betaLastMax() * static_cast<float>(currentWindow));
  } else {
    lastMaxCongestionWindow_ = currentWindow;
  }
  epoch_.reset();
  return static_cast<ByteCount>(static_cast<float>(currentWindow) * beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount currentWindow,
                                          base::Duration minRTT, base::Time eventTime) {
  ackedBytesCount_ += ackedBytes;
  if (!epoch_) {
    epoch_ = eventTime;
    ackedBytesCount_ = ackedBytes;
    estimatedTCPcongestionWindow_ = currentWindow;
    if (lastMaxCongestionWindow_ <= currentWindow) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = currentWindow;
    } else {
      timeToOriginPoint_ = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor) *
                    static_cast<double>(lastMaxCongestionWindow_ - currentWindow)));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }

  const int64_t elapsed_us =
      std::chrono::duration_cast<base::microseconds>(eventTime + minRTT - *epoch_).count();
  const int64_t elapsed = elapsed_us * 1024 / 1'000'000;
  const int64_t offset = std::llabs(int64_t{timeToOriginPoint_} - elapsed);
  // The cube outgrows 64 bits after about half a minute of one epoch; saturate instead of
  // wrapping, which would turn a large step into a cut.
  const __int128 wide_delta = (static_cast<__int128>(kCubeCongestionWindowScale) * offset * offset *
                               offset * kDefaultTCPMSS) >>
                              kCubeScale;
  const ByteCount delta = wide_delta > protocol::kMaxByteCount ? protocol::kMaxByteCount
                                                               : static_cast<ByteCount>(wide_delta);
  ByteCount target = elapsed > int64_t{timeToOriginPoint_} ? originPointCongestionWindow_ + delta
                                                           : originPointCongestionWindow_ - delta;
  // Never more than slow start would allow for these acknowledgements.
  target = std::min(target, currentWindow + ackedBytesCount_);

  estimatedTCPcongestionWindow_ += static_cast<ByteCount>(
      static_cast<float>(ackedBytesCount_) * alpha() * static_cast<float>(kDefaultTCPMSS) /
      static_cast<float>(estimatedTCPcongestionWindow_));
  ackedBytesCount_ = 0;
  return std::max(target, estimatedTCPcongestionWindow_);
}

}  // namespace quic::congestion
