/*
 * Both generators keep a running counter, but the skipping one also holds a skip point drawn in
 * advance, so Peek can foretell Pop's number without using randomness.
 */
#include "quic/internal/ackhandler/packet_number_generator.h"

#include <algorithm>

namespace quic::ackhandler {

using protocol::PacketNumber;

std::pair<bool, PacketNumber> sequentialPacketNumberGenerator::Pop() { return {false, next_++}; }

skippingPacketNumberGenerator::skippingPacketNumberGenerator(PacketNumber initial,
                                                             PacketNumber initialPeriod,
                                                             PacketNumber maxPeriod,
                                                             base::Random& random)
    : period_(initialPeriod), maxPeriod_(maxPeriod), next_(initial), rng_(random) {
  generateNewSkip();
}

PacketNumber skippingPacketNumberGenerator::Peek() const {
  return next_ == nextToSkip_ ? next_ + 1 : next_;
}

std::pair<bool, PacketNumber> skippingPacketNumberGenerator::Pop() {
  if (next_ == nextToSkip_) {
    const PacketNumber pn = next_ + 1;
    next_ += 2;
    // Redrawn after next_ has moved, as the draw counts from it: with next_ and the skip at 13, 14
    // is returned and drawing starts from 15.
    generateNewSkip();
    return {true, pn};
  }
  return {false, next_++};
}

void skippingPacketNumberGenerator::generateNewSkip() {
  // At least 3 ahead, so that two skipped numbers are never neighbours.
  nextToSkip_ = next_ + 3 + rng_.Int31n(static_cast<int32_t>(2 * period_));
  // Doubled after the draw, so the first skip uses the initial period.
  period_ = std::min(2 * period_, maxPeriod_);
}

}  // namespace quic::ackhandler
