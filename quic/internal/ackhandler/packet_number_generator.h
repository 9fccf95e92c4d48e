#pragma once

#include <utility>

#include "base/random.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/utils/rand.h"

namespace quic::ackhandler {

// Hands out the packet numbers of one packet-number space. Run loop only.
class packetNumberGenerator {
 public:
  virtual ~packetNumberGenerator() = default;

  // The number the next packet will get.
  [[nodiscard]] virtual protocol::PacketNumber Peek() const = 0;
  // Takes the next number. The flag tells that the number just below it was skipped: it will
  // never be sent, and an acknowledgement of it proves the peer acknowledges blindly.
  [[nodiscard]] virtual std::pair<bool, protocol::PacketNumber> Pop() = 0;
};

// Every number in turn: the Initial and Handshake spaces are too short-lived to need skips.
class sequentialPacketNumberGenerator final : public packetNumberGenerator {
 public:
  explicit sequentialPacketNumberGenerator(protocol::PacketNumber initial) : next_(initial) {}

  [[nodiscard]] protocol::PacketNumber Peek() const override { return next_; }
  [[nodiscard]] std::pair<bool, protocol::PacketNumber> Pop() override;

 private:
  protocol::PacketNumber next_;
};

// Skips a random number now and then (RFC 9000, section 21.4), at gaps that start near
// `initialPeriod` and double up to `maxPeriod`, so that a peer acknowledging packets it never
// received is caught at little cost in packet numbers.
class skippingPacketNumberGenerator final : public packetNumberGenerator {
 public:
  // `random` outlives the generator.
  skippingPacketNumberGenerator(protocol::PacketNumber initial,
                                protocol::PacketNumber initialPeriod,
                                protocol::PacketNumber maxPeriod,
                                base::Random& random = base::SecureRandomSource());

  [[nodiscard]] protocol::PacketNumber Peek() const override;
  [[nodiscard]] std::pair<bool, protocol::PacketNumber> Pop() override;

 private:
  void generateNewSkip();

  protocol::PacketNumber period_;
  protocol::PacketNumber maxPeriod_;
  protocol::PacketNumber next_;
  protocol::PacketNumber nextToSkip_ = 0;
  utils::Rand rng_;
};

}  // namespace quic::ackhandler
