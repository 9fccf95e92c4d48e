/*
 * Writes, measures, prints and parses the two frames that hand out and retire connection IDs.
 * Parsing reads fields in wire order and returns the first error, building a frame only once its
 * fields have been read and checked. Each Length adds up the same fields its Append writes, so the
 * two must change together.
 */
#include "quic/internal/wire/connection_id_frames.h"

#include <algorithm>

#include <fmt/format.h>

#include "quic/internal/protocol/params.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeNewConnectionID = 0x18;
constexpr uint64_t kTypeRetireConnectionID = 0x19;

}  // namespace

// The ID's length byte cannot exceed 20: ConnectionID holds at most that many bytes.
base::Result<void> NewConnectionIDFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, kTypeNewConnectionID);
  quicvarint::Append(b, SequenceNumber);
  quicvarint::Append(b, RetirePriorTo);
  // The ID length is one plain byte, not a varint, and the parser reads it back the same way.
  b.push_back(static_cast<uint8_t>(ConnectionID.Len()));
  base::ByteSpan id = ConnectionID.Span();
  b.insert(b.end(), id.begin(), id.end());
  // The token has no length prefix because its size is fixed.
  b.insert(b.end(), StatelessResetToken.begin(), StatelessResetToken.end());
  return {};
}

protocol::ByteCount NewConnectionIDFrame::Length(protocol::Version) const {
  // The second 1 is the ID's length byte. With sequence number 5, Retire Prior To 2 and an 8-byte
  // ID, the frame takes 12 bytes plus the token.
  return 1 + quicvarint::Len(SequenceNumber) + quicvarint::Len(RetirePriorTo) + 1 +
         ConnectionID.Len() + protocol::kStatelessResetTokenLen;
}

std::string NewConnectionIDFrame::String() const {
  return fmt::format(
      "&wire.NewConnectionIDFrame{{SequenceNumber: {}, RetirePriorTo: {}, ConnectionID: {}, "
      "StatelessResetToken: (redacted)}}",
      SequenceNumber, RetirePriorTo, ConnectionID);
}

base::Result<void> RetireConnectionIDFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, kTypeRetireConnectionID);
  quicvarint::Append(b, SequenceNumber);
  return {};
}

protocol::ByteCount RetireConnectionIDFrame::Length(protocol::Version) const {
  return 1 + quicvarint::Len(SequenceNumber);
}

std::string RetireConnectionIDFrame::String() const {
  return fmt::format("&wire.RetireConnectionIDFrame{{SequenceNumber: {}}}", SequenceNumber);
}

base::Result<NewConnectionIDFrame> ParseNewConnectionIDFrame(FrameReader& r) {
  auto seq = r.ReadVarInt();
  if (!seq) return std::unexpected(seq.error());
  auto retire_prior_to = r.ReadVarInt();
  if (!retire_prior_to) return std::unexpected(retire_prior_to.error());
  // Equal values are allowed: sequence number 3 with Retire Prior To 3 retires every earlier ID
  // but not this one, while 4 would retire the very ID being issued.
  if (*retire_prior_to > *seq) {
    return std::unexpected(base::Error(fmt::format(
        "Retire Prior To value ({}) larger than Sequence Number ({})", *retire_prior_to, *seq)));
  }
  auto id_len = r.ReadByte();
  if (!id_len) return std::unexpected(id_len.error());
  if (*id_len == 0) return std::unexpected(base::Error("invalid zero-length connection ID"));
  // Checked before the ID is read, so an overlong length gives this error even when the payload is
  // also too short, and ParseConnectionID gets no more bytes than an ID may have.
  if (*id_len > protocol::kMaxConnIDLen) {
    return std::unexpected(base::Error("invalid Connection ID length"));
  }
  auto id = r.ReadBytes(*id_len);
  if (!id) return std::unexpected(id.error());
  auto token = r.ReadBytes(protocol::kStatelessResetTokenLen);
  if (!token) return std::unexpected(token.error());

  NewConnectionIDFrame frame;
  frame.SequenceNumber = *seq;
  frame.RetirePriorTo = *retire_prior_to;
  frame.ConnectionID = protocol::ParseConnectionID(*id);
  // The copy takes its length from the source, which ReadBytes was asked to make exactly one token
  // long.
  std::ranges::copy(*token, frame.StatelessResetToken.begin());
  return frame;
}

base::Result<RetireConnectionIDFrame> ParseRetireConnectionIDFrame(FrameReader& r) {
  // Any sequence number is accepted here; whether it belongs to an ID that was issued is not
  // checked.
  auto seq = r.ReadVarInt();
  if (!seq) return std::unexpected(seq.error());
  RetireConnectionIDFrame frame;
  frame.SequenceNumber = *seq;
  return frame;
}

}  // namespace quic::wire
