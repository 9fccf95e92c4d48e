#include "quic/internal/congestion/pacer.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quic::congestion {
namespace {

using protocol::ByteCount;
using Wide = unsigned __int128;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// A burst is at least what the rate allows in this time.
constexpr uint64_t kBurstIntervalNanos = 2'000'000;
constexpr ByteCount kNormalBurstDatagrams = 10;
constexpr ByteCount kGamingBurstDatagrams = 200;

// The estimate may be near the top of its range, so products are taken in 128 bits and
// saturate instead of wrapping to a small rate.
uint64_t SaturateU64(Wide v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(v);
}

ByteCount SaturateBytes(Wide v) {
  return v > static_cast<Wide>(protocol::kMaxByteCount) ? protocol::kMaxByteCount
                                                        : static_cast<ByteCount>(v);
}

}  // namespace

pacer::pacer(std::function<Bandwidth()> getBandwidth) : getBandwidth_(std::move(getBandwidth)) {
  budgetAtLastSent_ = maxBurstSize();
}

void pacer::SetGamingMode(bool on) {
  gamingMode_ = on;
  budgetAtLastSent_ = maxBurstSize();
}

std::optional<uint64_t> pacer::adjustedBandwidth() const {
  const Bandwidth b = getBandwidth_();
  if (b == kUnknownBandwidth) return std::nullopt;
  const Wide bytes_per_second = b / 8;
  return gamingMode_ ? SaturateU64(bytes_per_second * 25 / 8)
                     : SaturateU64(bytes_per_second * 5 / 4);
}

ByteCount pacer::maxBurstSize() const {
  const ByteCount datagrams = gamingMode_ ? kGamingBurstDatagrams : kNormalBurstDatagrams;
  const ByteCount floor = datagrams * maxDatagramSize_;
  const std::optional<uint64_t> rate = adjustedBandwidth();
  if (!rate) return floor;
  return std::max(SaturateBytes(Wide{*rate} * kBurstIntervalNanos / kNanosPerSecond), floor);
}

ByteCount pacer::Budget(base::Time now) const {
  const ByteCount burst = maxBurstSize();
  const std::optional<uint64_t> rate = adjustedBandwidth();
  if (!lastSentTime_ || !rate) return burst;
  // A send time before the last one earns nothing rather than taking budget away.
  const int64_t elapsed = std::max<int64_t>(0, (now - *lastSentTime_).count());
  const Wide earned = Wide{*rate} * static_cast<uint64_t>(elapsed) / kNanosPerSecond;
  const ByteCount budget = SaturateBytes(static_cast<Wide>(budgetAtLastSent_) + earned);
  return std::min(budget, burst);
}

void pacer::SentPacket(base::Time send_time, ByteCount size) {
  const ByteCount budget = Budget(send_time);
  budgetAtLastSent_ = size >= budget ? 0 : budget - size;
  lastSentTime_ = send_time;
}

std::optional<base::Time> pacer::TimeUntilSendWithFramePriority() const {
  const std::optional<uint64_t> rate = adjustedBandwidth();
  if (!rate || *rate == 0 || !lastSentTime_) return std::nullopt;
  const ByteCount deficit = maxDatagramSize_ - budgetAtLastSent_;
  if (deficit <= 0) return std::nullopt;
  // The first instant at which Budget reaches a datagram, rounded up: the sender is not allowed
  // to send before then, so an earlier wake-up would only find it still held back.
  const Wide scaled = Wide{static_cast<uint64_t>(deficit)} * kNanosPerSecond;
  const auto wait = static_cast<int64_t>((scaled + *rate - 1) / *rate);
  return *lastSentTime_ + base::nanoseconds(wait);
}

}  // namespace quic::congestion
