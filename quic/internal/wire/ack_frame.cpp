#include "quic/internal/wire/ack_frame.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeAck = 0x02;
constexpr uint64_t kTypeAckECN = 0x03;
// The size an ACK frame is kept near by leaving out its lowest ranges.
constexpr size_t kMaxAckFrameSize = 1000;

// The delay is sent in units of 8 µs: the default exponent 3, which this side always announces.
uint64_t EncodeAckDelay(base::Duration delay) {
  return static_cast<uint64_t>(delay.count() / 8000);
}

// Gap and ACK Range Length of range `i` (i >= 1) relative to the range above it.
std::pair<uint64_t, uint64_t> EncodeAckRange(const std::vector<AckRange>& ranges, size_t i) {
  const uint64_t gap = static_cast<uint64_t>(ranges[i - 1].Smallest - ranges[i].Largest - 2);
  const uint64_t len = static_cast<uint64_t>(ranges[i].Largest - ranges[i].Smallest);
  return {gap, len};
}

// ack_delay × 2^exponent µs in nanoseconds, or the largest duration when that does not fit.
base::Duration DecodeAckDelay(uint64_t ack_delay, uint8_t exponent) {
  constexpr uint64_t kMaxNanos = std::numeric_limits<int64_t>::max();
  if (ack_delay == 0) return base::Duration(0);  // any exponent, even one past 63
  const uint64_t limit = exponent >= 64 ? 0 : (kMaxNanos >> exponent) / 1000;
  if (ack_delay > limit) return base::Duration::max();
  return base::Duration(static_cast<int64_t>((ack_delay << exponent) * 1000));
}

base::Error InvalidRanges() {
  return base::Error("AckFrame: ACK frame contains invalid ACK ranges");
}

}  // namespace

size_t AckFrame::NumEncodableAckRanges() const {
  // The range count is assumed to take two bytes; First ACK Range and ECN counts are not counted.
  size_t length = 1 + quicvarint::Len(static_cast<uint64_t>(LargestAcked())) +
                  quicvarint::Len(EncodeAckDelay(DelayTime)) + 2;
  for (size_t i = 1; i < AckRanges.size(); ++i) {
    const auto [gap, len] = EncodeAckRange(AckRanges, i);
    length += quicvarint::Len(gap) + quicvarint::Len(len);
    if (length > kMaxAckFrameSize) return i - 1;
  }
  return AckRanges.size();
}

base::Result<void> AckFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, HasECN() ? kTypeAckECN : kTypeAck);
  quicvarint::Append(b, static_cast<uint64_t>(LargestAcked()));
  quicvarint::Append(b, EncodeAckDelay(DelayTime));
  const size_t num_ranges = NumEncodableAckRanges();
  quicvarint::Append(b, num_ranges - 1);
  quicvarint::Append(b, static_cast<uint64_t>(AckRanges[0].Largest - AckRanges[0].Smallest));
  for (size_t i = 1; i < num_ranges; ++i) {
    const auto [gap, len] = EncodeAckRange(AckRanges, i);
    quicvarint::Append(b, gap);
    quicvarint::Append(b, len);
  }
  if (HasECN()) {
    quicvarint::Append(b, ECT0);
    quicvarint::Append(b, ECT1);
    quicvarint::Append(b, ECNCE);
  }
  return {};
}

protocol::ByteCount AckFrame::Length(protocol::Version) const {
  const size_t num_ranges = NumEncodableAckRanges();
  protocol::ByteCount length =
      1 + quicvarint::Len(static_cast<uint64_t>(LargestAcked())) +
      quicvarint::Len(EncodeAckDelay(DelayTime)) + quicvarint::Len(num_ranges - 1) +
      quicvarint::Len(static_cast<uint64_t>(AckRanges[0].Largest - AckRanges[0].Smallest));
  for (size_t i = 1; i < num_ranges; ++i) {
    const auto [gap, len] = EncodeAckRange(AckRanges, i);
    length += quicvarint::Len(gap) + quicvarint::Len(len);
  }
  if (HasECN()) length += quicvarint::Len(ECT0) + quicvarint::Len(ECT1) + quicvarint::Len(ECNCE);
  return length;
}

std::string AckFrame::String() const {
  std::string ecn;
  if (HasECN()) ecn = fmt::format(", ECT0: {}, ECT1: {}, CE: {}", ECT0, ECT1, ECNCE);
  const std::string delay = base::DurationString(DelayTime);
  if (!HasMissingRanges()) {
    return fmt::format("&wire.AckFrame{{LargestAcked: {}, LowestAcked: {}, DelayTime: {}{}}}",
                       LargestAcked(), LowestAcked(), delay, ecn);
  }
  std::string ranges;
  for (const AckRange& r : AckRanges) {
    if (!ranges.empty()) ranges += ", ";
    ranges += fmt::format("{{Largest: {}, Smallest: {}}}", r.Largest, r.Smallest);
  }
  return fmt::format(
      "&wire.AckFrame{{LargestAcked: {}, LowestAcked: {}, AckRanges: {{{}}}, DelayTime: {}{}}}",
      LargestAcked(), LowestAcked(), ranges, delay, ecn);
}

bool AckFrame::AcksPacket(protocol::PacketNumber pn) const {
  if (pn < LowestAcked() || pn > LargestAcked()) return false;
  // Ranges run highest first: find the first one that does not lie wholly above pn.
  const auto it =
      std::ranges::partition_point(AckRanges, [pn](const AckRange& r) { return r.Smallest > pn; });
  return pn <= it->Largest;
}

void AckFrame::Reset() {
  AckRanges.clear();
  DelayTime = base::Duration(0);
  ECT0 = 0;
  ECT1 = 0;
  ECNCE = 0;
}

base::Result<void> ParseAckFrame(FrameReader& r, uint64_t type, uint8_t ack_delay_exponent,
                                 AckFrame& frame) {
  auto largest = r.ReadVarInt();
  if (!largest) return std::unexpected(largest.error());
  auto delay = r.ReadVarInt();
  if (!delay) return std::unexpected(delay.error());
  auto num_blocks = r.ReadVarInt();
  if (!num_blocks) return std::unexpected(num_blocks.error());
  auto first_block = r.ReadVarInt();
  if (!first_block) return std::unexpected(first_block.error());

  frame.DelayTime = DecodeAckDelay(*delay, ack_delay_exponent);
  if (*first_block > *largest) return std::unexpected(base::Error("invalid first ACK range"));
  // Varints stay below 2^62, so every packet number below fits a signed 64-bit value.
  protocol::PacketNumber smallest = static_cast<protocol::PacketNumber>(*largest - *first_block);
  frame.AckRanges.push_back({smallest, static_cast<protocol::PacketNumber>(*largest)});

  // No reserve from the announced count: it is the peer's number, the payload bounds the loop.
  for (uint64_t i = 0; i < *num_blocks; ++i) {
    auto gap = r.ReadVarInt();
    if (!gap) return std::unexpected(gap.error());
    if (static_cast<uint64_t>(smallest) < *gap + 2) return std::unexpected(InvalidRanges());
    const auto range_largest =
        static_cast<protocol::PacketNumber>(static_cast<uint64_t>(smallest) - *gap - 2);
    auto length = r.ReadVarInt();
    if (!length) return std::unexpected(length.error());
    if (*length > static_cast<uint64_t>(range_largest)) return std::unexpected(InvalidRanges());
    smallest = range_largest - static_cast<protocol::PacketNumber>(*length);
    frame.AckRanges.push_back({smallest, range_largest});
  }

  if (type == kTypeAckECN) {
    auto ect0 = r.ReadVarInt();
    if (!ect0) return std::unexpected(ect0.error());
    auto ect1 = r.ReadVarInt();
    if (!ect1) return std::unexpected(ect1.error());
    auto ce = r.ReadVarInt();
    if (!ce) return std::unexpected(ce.error());
    frame.ECT0 = *ect0;
    frame.ECT1 = *ect1;
    frame.ECNCE = *ce;
  }
  return {};
}

}  // namespace quic::wire
